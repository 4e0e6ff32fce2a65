// The message tap: which streams get an event, the bound on each stream's
// buffer and its skipped count, and the watched set the platform follows.
#include "admin/MessageTap.h"

#include <gtest/gtest.h>

namespace vemo::admin {
namespace {

// Sets just the two ends, which are what the tap matches a stream's agents against.
MessageEvent event(std::string sender, std::string receiver) {
  MessageEvent e;
  e.sender = std::move(sender);
  e.receivers = {std::move(receiver)};
  return e;
}

TEST(MessageTap, GivesEachStreamTheMessagesOfItsAgents) {
  // The first argument bounds the events each stream holds, the second the number of streams open
  // at once.
  MessageTap tap(10, 4);
  const auto a1 = tap.subscribe({"a1"});
  const auto all = tap.subscribe({});
  tap.publish(event("a1", "a2"));
  tap.publish(event("a3", "a1"));
  tap.publish(event("a2", "a3"));
  std::vector<MessageEvent> got;
  // The a1 stream gets the first message through its sender and the second through its receiver;
  // a2 to a3 does not concern it.
  EXPECT_EQ(a1->take(got), 0U);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].sender, "a3");
  got.clear();
  all->take(got);
  EXPECT_EQ(got.size(), 3U);
  got.clear();
  a1->take(got);
  EXPECT_TRUE(got.empty()) << "taken events are gone";
}

TEST(MessageTap, KeepsAtMostItsBoundAndCountsTheRest) {
  MessageTap tap(3, 4);
  const auto s = tap.subscribe({"a1"});
  for (int i = 0; i < 10; ++i) tap.publish(event("a1", "a2"));
  std::vector<MessageEvent> got;
  // Ten events against room for three: three are kept and the other seven are reported as skipped.
  EXPECT_EQ(s->take(got), 7U);
  EXPECT_EQ(got.size(), 3U);
  got.clear();
  // Taking the events made room again, so this one is kept and nothing is skipped.
  tap.publish(event("a1", "a2"));
  EXPECT_EQ(s->take(got), 0U) << "the skipped count restarts once reported";
  EXPECT_EQ(got.size(), 1U);
}

TEST(MessageTap, SaysWhenNoStreamHasRoomAndCountsWhatPassedMeanwhile) {
  MessageTap tap(2, 4);
  const auto a = tap.subscribe({});
  const auto b = tap.subscribe({});
  EXPECT_TRUE(tap.accepting());
  tap.publish(event("a1", "a2"));
  tap.publish(event("a1", "a2"));
  // Each stream holds its two events, so a publisher can ask this first and spare itself building
  // an event nobody can keep.
  EXPECT_FALSE(tap.accepting()) << "both full";
  // Stands for messages passed over while the tap was not accepting; each one counts as skipped on
  // both streams.
  for (int i = 0; i < 5; ++i) tap.skip();
  std::vector<MessageEvent> got;
  EXPECT_EQ(a->take(got), 5U);
  EXPECT_EQ(got.size(), 2U);
  // One stream with room is enough to accept again, even though b is still full.
  EXPECT_TRUE(tap.accepting()) << "a has room again";
  tap.publish(event("a1", "a2"));  // a takes it, b is still full
  got.clear();
  EXPECT_EQ(b->take(got), 6U) << "the five passed by, and the one it had no room for";
  EXPECT_EQ(got.size(), 2U);
}

TEST(MessageTap, LimitsStreamsAndTracksWhatIsWatched) {
  MessageTap tap(3, 2);
  std::vector<WatchSet> changes;
  // The callback is also called at registration with the current set, which is why the first entry
  // in `changes` precedes any subscription.
  tap.onWatchChange([&](const WatchSet& w) { changes.push_back(w); });
  const auto s1 = tap.subscribe({"a1", "a2"});
  const auto s2 = tap.subscribe({"a3"});
  // The limit of two is reached. The refusal gives null and reports no change of the watched set.
  EXPECT_EQ(tap.subscribe({"a4"}), nullptr);
  EXPECT_TRUE(tap.watches("a3"));
  EXPECT_FALSE(tap.watches("a4"));
  EXPECT_FALSE(tap.watchesAll());
  tap.unsubscribe(s2);
  EXPECT_FALSE(tap.watches("a3"));
  // Fits within the limit because s2 has given up its place.
  const auto s3 = tap.subscribe({});
  EXPECT_TRUE(tap.watchesAll());
  EXPECT_TRUE(tap.watches("anyone"));
  ASSERT_EQ(changes.size(), 5U) << "initial, three subscriptions, one unsubscription";
  EXPECT_TRUE(changes.back().all);
  // Index 2 is the state after s2 subscribed: a1 and a2 from the first stream joined with a3 from
  // the second.
  EXPECT_EQ(changes[2].agents.size(), 3U);
}

TEST(MessageEvent, CutsContentAtOneKibibyteOnACharacterBoundary) {
  MessageEvent e;
  e.setContent(std::string(100, 'x'));
  EXPECT_EQ(e.content.size(), 100U);
  EXPECT_FALSE(e.truncated);
  // 1023 ASCII bytes, then a two-byte character across the cut.
  e.setContent(std::string(1023, 'x') + "\xC3\xA9" + "tail");
  // The content is 1029 bytes and a cut at 1024 would keep half of the two-byte character, so the
  // cut moves back to 1023.
  EXPECT_TRUE(e.truncated);
  EXPECT_EQ(e.content, std::string(1023, 'x'));
  // Without a character across the limit, the full 1024 bytes are kept.
  e.setContent(std::string(2000, 'y'));
  EXPECT_EQ(e.content.size(), MessageEvent::kMaxContent);
}

}  // namespace
}  // namespace vemo::admin
