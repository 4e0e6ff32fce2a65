// The start-up progress line, on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/Progress.h"

namespace vemo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Progress is run against a clock the tests move by hand, and its output is collected in a vector
// instead of reaching a terminal. The callbacks made here hold a pointer to the fixture, so it
// must stay in place and outlive the Progress.
struct Fixture {
  Progress::Clock::time_point now{};
  std::vector<std::string> written;
  Progress make(std::size_t total, bool terminal) {
    return Progress(
        "creating", total, terminal, [this] { return now; },
        [this](std::string_view text) { written.emplace_back(text); });
  }
};

TEST(Progress, ShowsNothingInTheFirstSecond) {
  Fixture f;
  {
    // The inner scope destroys the Progress before the check, so output from its destructor would
    // be caught too.
    Progress p = f.make(1000, true);
    f.now += 900ms;
    p.update(900);
  }
  EXPECT_THAT(f.written, IsEmpty());
}

TEST(Progress, ThenShowsCountTotalAndRateInPlaceAndClearsAtTheEnd) {
  Fixture f;
  Progress p = f.make(10'000'000, true);
  f.now += 2s;
  p.update(1'000'000);
  f.now += 100ms;  // too soon to show again
  p.update(1'100'000);
  f.now += 100ms;
  p.update(1'200'000);
  p.finish();
  // A second finish must write nothing; the size check below counts one clearing line.
  p.finish();
  ASSERT_EQ(f.written.size(), 3u);
  // The rate is 1,000,000 agents over 2 seconds, hence 500000.
  EXPECT_EQ(f.written[0],
            "\rvemo: creating 1000000 of 10000000 agents (10%), 500000 a second\x1b[K");
  EXPECT_THAT(f.written[1], HasSubstr("1200000 of 10000000 agents (12%)"));
  EXPECT_EQ(f.written[2], "\r\x1b[K");
}

TEST(Progress, WritesNothingOffATerminal) {
  Fixture f;
  {
    Progress p = f.make(1000, false);
    f.now += 5s;
    p.update(10);
    f.now += 5s;
    p.update(20);
  }
  EXPECT_THAT(f.written, IsEmpty());
}

}  // namespace
}  // namespace vemo::host
