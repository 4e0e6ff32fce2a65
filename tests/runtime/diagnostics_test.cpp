// Diagnostic lines are rate-limited on the platform's clock, and what was
// held back is counted, never silently lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/Diagnostics.h"
#include "support/ManualPlatform.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shows at most 3 lines a second. `clock` and `lines` come before `diagnostics`, which uses both.
// The callback keeps `this`, so an object of this type must not be copied or moved.
struct Limited {
  runtime::ManualClock clock{5'000};
  std::vector<std::string> lines;
  runtime::detail::Diagnostics diagnostics{
      [this](std::string_view line) { lines.emplace_back(line); }, clock, 3};
};

TEST(Diagnostics, PastTheLimitLinesAreCountedAndTheCountComesBeforeTheNextLineShown) {
  Limited d;
  for (int i = 0; i < 10; ++i) d.diagnostics.write("line " + std::to_string(i));
  EXPECT_THAT(d.lines, ElementsAre("line 0", "line 1", "line 2"));
  // The window opened at 5000, so 5999 still falls within it and 6000 opens the next.
  d.clock.advance(999);
  d.diagnostics.write("still held");
  EXPECT_EQ(d.lines.size(), 3u);
  d.clock.advance(1);
  d.diagnostics.write("next");
  EXPECT_THAT(d.lines, ElementsAre("line 0", "line 1", "line 2",
                                   "8 more similar lines were not shown (over 1 s; at most 3 a "
                                   "second are shown)",
                                   "next"));
}

TEST(Diagnostics, FlushWritesWhatWasHeldBackOnceAndNothingWhenNoneWas) {
  Limited d;
  // With nothing held back, a flush must not write a line saying zero.
  d.diagnostics.flush();
  EXPECT_TRUE(d.lines.empty());
  for (int i = 0; i < 5; ++i) d.diagnostics.write("x");
  // The 2.5 s that passed are reported as 3 s, not cut to 2.
  d.clock.advance(2'500);
  d.diagnostics.flush();
  // The first flush clears the count, so this one adds nothing.
  d.diagnostics.flush();
  EXPECT_THAT(d.lines, ElementsAre("x", "x", "x",
                                   "2 more similar lines were not shown (over 3 s; at most 3 a "
                                   "second are shown)"));
}

TEST(Diagnostics, AClockSteppingBackOpensANewWindow) {
  Limited d;
  for (int i = 0; i < 4; ++i) d.diagnostics.write("a");
  // Going back from 5000 to 1000 must not leave the old window open until the clock catches up;
  // the held line is counted at index 3, then "b" is shown.
  d.clock.set(1'000);
  d.diagnostics.write("b");
  EXPECT_EQ(d.lines.back(), "b");
  EXPECT_THAT(d.lines[3], HasSubstr("1 more similar lines were not shown"));
}

// Undeliverable failure notices from outside: a flood of them writes a
// bounded number of lines, and the rest is counted at stop.
TEST(Diagnostics, AFloodOfUndeliverableNoticesWritesABoundedNumberOfLines) {
  testing::ManualPlatform p;
  for (int i = 0; i < 10'000; ++i) {
    lang::acl::ACLMessage notice(lang::acl::ACLMessage::FAILURE);
    notice.setSender(core::AID("ams@test", true));
    notice.addReceiver(core::AID("nobody@test", true));
    // Both the sender and the receiver are on this platform, and the receiver does not exist, so
    // each notice ends as a diagnostic line.
    p.platform.deliver(std::make_unique<lang::acl::ACLMessage>(notice));
  }
  // Read from the options, so the test follows a changed default. The clock stands still, which
  // puts the whole flood into one window.
  const auto limit = p.platform.options().diagnosticsPerSecond;
  EXPECT_EQ(p.diagnostics->lines().size(), limit);
  // Stopping writes the pending count, which adds exactly one line.
  p.platform.stop();
  const auto lines = p.diagnostics->lines();
  ASSERT_EQ(lines.size(), limit + 1);
  EXPECT_THAT(lines.back(),
              HasSubstr(std::to_string(10'000 - limit) + " more similar lines were not shown"));
}

}  // namespace
}  // namespace vemo
