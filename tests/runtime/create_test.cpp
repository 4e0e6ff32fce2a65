// Creating many agents at once on one thread per shard: each shard gets one
// contiguous range, so neighbours in the order share a shard but where the
// ranges meet; every agent is registered and set up once; a bad or
// duplicate name fails the call with the error of the lowest index that
// failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/RuntimeState.h"
#include "support/ManualPlatform.h"

namespace vemo::runtime {
namespace {

using ::testing::HasSubstr;
using testing::ManualPlatform;

class Counted final : public core::Agent {
 public:
  explicit Counted(std::atomic<int>& setups) : setups_(setups) {}
  void setup() override { setups_.fetch_add(1); }

 private:
  std::atomic<int>& setups_;
};

TEST(CreateAgents, GivesEachShardOneContiguousRange) {
  struct Case {
    unsigned threads;
    std::size_t agents;
  };
  for (const Case c : {Case{1, 5}, Case{3, 3000}, Case{4, 2}, Case{2, 1001}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.agents << " agents");
    ManualPlatform p(0, c.threads);
    std::atomic<int> setups{0};
    std::vector<core::Agent*> made(c.agents, nullptr);
    std::size_t lastProgress = 0;
    p.platform.addAgents(
        c.agents,
        [&](std::size_t i) {
          auto agent = std::make_unique<Counted>(setups);
          made[i] = agent.get();
          return Platform::NewAgent{"n" + std::to_string(i), std::move(agent), nullptr};
        },
        [&](std::size_t done) {
          EXPECT_GE(done, lastProgress);
          EXPECT_LE(done, c.agents);
          lastProgress = done;
        });
    ASSERT_EQ(p.platform.agentCount(), c.agents);
    std::map<const void*, std::size_t> perShard;
    std::size_t changes = 0;
    for (std::size_t i = 0; i < c.agents; ++i) {
      ASSERT_NE(made[i], nullptr);
      EXPECT_EQ(made[i]->getLocalName(), "n" + std::to_string(i));
      const void* shard = detail::StateAccess::of(*made[i]).shard;
      ++perShard[shard];
      if (i > 0 && shard != detail::StateAccess::of(*made[i - 1]).shard) ++changes;
    }
    const std::size_t parts = std::min<std::size_t>(c.threads, c.agents);
    EXPECT_EQ(perShard.size(), parts);
    EXPECT_EQ(changes, parts - 1);  // each shard's agents are one run
    for (const auto& [shard, n] : perShard) {
      EXPECT_LE(n, c.agents / parts + 1);
      EXPECT_GE(n, c.agents / parts);
    }
    p.platform.startAgents();
    p.runFor(1);
    EXPECT_EQ(setups.load(), static_cast<int>(c.agents));
    EXPECT_EQ(p.platform.startedAgents(), c.agents);
  }
}

TEST(CreateAgents, FailsWithTheErrorOfTheLowestIndex) {
  struct Case {
    const char* what;
    std::map<std::size_t, std::string> names;  // by index; others are "n<i>"
    const char* error;
    std::size_t throwsAt = SIZE_MAX;  // where making the agent throws
  };
  const Case cases[] = {
      {"a name twice", {{10, "twin"}, {2500, "twin"}}, "an agent named \"twin\" already exists"},
      {"two bad names", {{2999, "late@x"}, {100, "early one"}}, "invalid agent name \"early one\""},
      // The name taken within one range: which of the two fails is fixed.
      {"bad and taken", {{1800, "bad name"}, {2200, "n2100"}}, "invalid agent name \"bad name\""},
      // Agents are made a few at a time before they are registered: a name
      // taken just before one whose making throws still comes first, and
      // the other way round.
      {"taken, then make throws",
       {{1005, "n1004"}},
       "an agent named \"n1004\" already exists",
       1006},
      {"make throws, then bad", {{1010, "bad name"}}, "making 1004 failed", 1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualPlatform p(0, 3);
    std::atomic<int> setups{0};
    try {
      p.platform.addAgents(3000, [&](std::size_t i) {
        if (i == c.throwsAt) throw std::invalid_argument("making " + std::to_string(i) + " failed");
        const auto it = c.names.find(i);
        return Platform::NewAgent{it != c.names.end() ? it->second : "n" + std::to_string(i),
                                  std::make_unique<Counted>(setups), nullptr};
      });
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    // What was made before each range's failure stays registered and runs.
    EXPECT_GE(p.platform.agentCount(), 100u);
    EXPECT_LT(p.platform.agentCount(), 3000u);
    p.platform.startAgents();
    p.runFor(1);
    EXPECT_EQ(p.platform.startedAgents(), p.platform.agentCount());
  }
}

}  // namespace
}  // namespace vemo::runtime
