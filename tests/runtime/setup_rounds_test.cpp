// How a worker shares its rounds between agents waiting for setup() and the
// steps of those already started, on a manual clock that the agents move
// on to stand for the time their work takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/ManualPlatform.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::runtime {
namespace {

using testing::ManualPlatform;

// A step that takes `millis` of the clock and asks to run again at once.
class Busy final : public core::behaviours::CyclicBehaviour {
 public:
  Busy(ManualClock& clock, std::int64_t millis, int& runs)
      : clock_(clock), millis_(millis), runs_(runs) {}
  void action() override {
    ++runs_;
    clock_.advance(millis_);
  }

 private:
  ManualClock& clock_;
  std::int64_t millis_;
  int& runs_;
};

class BusyAgent final : public core::Agent {
 public:
  BusyAgent(ManualClock& clock, std::int64_t millis, int& runs)
      : clock_(clock), millis_(millis), runs_(runs) {}
  void setup() override { addBehaviour(std::make_unique<Busy>(clock_, millis_, runs_)); }

 private:
  ManualClock& clock_;
  std::int64_t millis_;
  int& runs_;
};

// Its setup takes `millis` of the clock and notes how many busy steps had
// run by then: agents set up in one round see the same count.
class Counted final : public core::Agent {
 public:
  Counted(ManualClock& clock, std::int64_t millis, const int& busyRuns, std::map<int, int>& byRound)
      : clock_(clock), millis_(millis), busyRuns_(busyRuns), byRound_(byRound) {}
  void setup() override {
    clock_.advance(millis_);
    ++byRound_[busyRuns_];
  }

 private:
  ManualClock& clock_;
  std::int64_t millis_;
  const int& busyRuns_;
  std::map<int, int>& byRound_;
};

struct Case {
  const char* what;
  std::int64_t stepMillis;
  std::int64_t setupMillis;
  int agents;
  // Setups of each round, keyed by the busy steps run before that round.
  std::map<int, int> expected;
};

TEST(SetupRounds, SetupsGetAtLeastTheMinimumAndAsLongAsTheStepsBeforeTook) {
  const Case cases[] = {
      // Quick steps: the minimum of 1024 setups per round (the busy agent
      // takes one of the first round's).
      {"quick steps, slow setups", 0, 1, 3000, {{0, 1023}, {1, 1024}, {2, 953}}},
      // Steps took 5 ms and setups take no time: the rest in one round.
      {"slow steps, quick setups", 5, 0, 3000, {{0, 1023}, {1, 1977}}},
      // Steps took 2000 ms: setups run on, 64 at a time past the minimum,
      // until they have taken as long (2048 ms at 1 ms each).
      {"slow steps, slow setups", 2000, 1, 5000, {{0, 1023}, {1, 2048}, {2, 1929}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualPlatform p(0, 1);
    int busyRuns = 0;
    std::map<int, int> byRound;
    p.add<BusyAgent>("busy", *p.clock, c.stepMillis, busyRuns);
    for (int i = 0; i < c.agents; ++i) {
      p.add<Counted>("c" + std::to_string(i), *p.clock, c.setupMillis, busyRuns, byRound);
    }
    p.platform.startAgents();
    while (p.platform.startedAgents() < static_cast<std::size_t>(c.agents) + 1) {
      p.platform.runDue();
    }
    EXPECT_EQ(byRound, c.expected);
  }
}

}  // namespace
}  // namespace vemo::runtime
