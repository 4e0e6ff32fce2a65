// Which incoming connections the listener keeps: bounds per peer and in
// all, idle ones giving way first, and the shorter idle timeout when crowded.
#include "transport/http/Admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemo::transport::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Admission::Limits limits(std::size_t total, std::size_t perPeer) {
  Admission::Limits l;
  l.maxConnections = total;
  l.maxPerPeer = perPeer;
  l.idleMillis = 30000;
  l.crowdedIdleMillis = 3000;
  return l;
}

// Admits a connection as the listener does: ask, then count it if let in.
Admission::Verdict arrive(Admission& a, Admission::Id id, const std::string& peer,
                          std::int64_t now) {
  Admission::Verdict v = a.admit(peer, now);
  if (v.admitted) a.add(id, peer, now);
  return v;
}

TEST(Admission, OnePeerCannotTakeEverySlot) {
  Admission a(limits(512, 64));
  // 512 idle connections from one address, as in a lock-out attempt: it
  // never holds more than 64, each newcomer replacing its own oldest.
  Admission::Id id = 0;
  std::size_t closedOwn = 0;
  for (; id < 512; ++id) {
    const auto v = arrive(a, id, "10.0.0.66", static_cast<std::int64_t>(id));
    ASSERT_TRUE(v.admitted);
    closedOwn += v.close.size();
  }
  EXPECT_EQ(a.openFrom("10.0.0.66"), 64u);
  EXPECT_EQ(closedOwn, 512u - 64u);
  // Everyone else still gets in, without closing anything.
  for (int i = 0; i < 100; ++i) {
    const auto v = arrive(a, ++id, "10.0.1." + std::to_string(i), 1000);
    EXPECT_TRUE(v.admitted);
    EXPECT_THAT(v.close, IsEmpty());
  }
}

TEST(Admission, APeerWhoseConnectionsAreAllBusyIsTurnedAway) {
  Admission a(limits(512, 2));
  ASSERT_TRUE(arrive(a, 1, "p", 0).admitted);
  ASSERT_TRUE(arrive(a, 2, "p", 0).admitted);
  a.busy(1);
  a.busy(2);
  const auto v = arrive(a, 3, "p", 10);
  EXPECT_FALSE(v.admitted);
  EXPECT_THAT(v.refusal, HasSubstr("2 connections from p are open and busy (at most 2 per peer)"));
  EXPECT_THAT(v.close, IsEmpty());
  // One falls idle: the next newcomer from p takes its place.
  a.idle(2, 20);
  const auto w = arrive(a, 4, "p", 30);
  EXPECT_TRUE(w.admitted);
  EXPECT_THAT(w.close, ElementsAre(2u));
  EXPECT_EQ(a.openFrom("p"), 2u);
}

TEST(Admission, WhenFullTheConnectionIdleLongestGivesWay) {
  Admission a(limits(3, 0));
  arrive(a, 1, "a", 0);
  arrive(a, 2, "b", 5);
  arrive(a, 3, "c", 10);
  a.busy(1);  // busy connections are never closed to make room
  auto v = arrive(a, 4, "d", 11);
  EXPECT_TRUE(v.admitted);
  EXPECT_THAT(v.close, ElementsAre(2u));
  a.busy(3);
  a.busy(4);
  v = arrive(a, 5, "e", 12);
  EXPECT_FALSE(v.admitted);
  EXPECT_THAT(v.refusal, HasSubstr("3 connections are open and busy"));
  a.release(1);
  EXPECT_TRUE(arrive(a, 5, "e", 13).admitted);
  EXPECT_EQ(a.open(), 3u);
}

TEST(Admission, NearTheCapIdleConnectionsTimeOutSooner) {
  Admission a(limits(8, 0));
  for (Admission::Id id = 0; id < 5; ++id) arrive(a, id, "p" + std::to_string(id), 0);
  EXPECT_FALSE(a.crowded());
  EXPECT_EQ(a.idleTimeoutMillis(), 30000);
  // The sixth makes it crowded (6 of 8): the shorter idle timeout.
  EXPECT_THAT(arrive(a, 5, "p5", 2999).close, IsEmpty());
  EXPECT_TRUE(a.crowded());
  EXPECT_EQ(a.idleTimeoutMillis(), 3000);
  // A newcomer while crowded closes those idle that long already; the busy
  // one stays.
  a.busy(0);
  const auto v = arrive(a, 6, "p6", 3000);
  EXPECT_TRUE(v.admitted);
  EXPECT_THAT(v.close, ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_EQ(a.open(), 3u);
  EXPECT_FALSE(a.crowded());
  EXPECT_EQ(a.idleTimeoutMillis(), 30000);
}

TEST(Admission, AmongThoseIdleSinceTheSameMillisecondTheFirstToArriveGoesFirst) {
  Admission a(limits(512, 2));
  // Ids that do not follow the arrival order, as addresses do not.
  arrive(a, 30, "p", 7);
  arrive(a, 10, "p", 7);
  EXPECT_THAT(arrive(a, 20, "p", 7).close, ElementsAre(30u));
  EXPECT_THAT(arrive(a, 5, "p", 7).close, ElementsAre(10u));
}

TEST(Admission, IdleTimeRestartsWhenAConnectionFallsIdleAgain) {
  Admission a(limits(3, 0));
  arrive(a, 1, "a", 0);
  arrive(a, 2, "b", 1);
  a.busy(1);
  a.idle(1, 100);  // answered: idle again, now the newest
  arrive(a, 3, "c", 101);
  const auto v = arrive(a, 4, "d", 102);
  EXPECT_THAT(v.close, ElementsAre(2u));
  a.release(99);  // unknown: ignored
  EXPECT_EQ(a.open(), 3u);
}

TEST(Admission, BusyAndIdleAgainInTheMiddleKeepTheIdleOrder) {
  Admission a(limits(3, 0));
  arrive(a, 1, "a", 0);
  arrive(a, 2, "b", 1);
  arrive(a, 3, "c", 2);
  a.busy(2);     // the middle one leaves the idle ones
  a.idle(1, 5);  // idle already: idle since now, the newest
  a.idle(7, 5);  // unknown: ignored
  EXPECT_THAT(arrive(a, 4, "d", 6).close, ElementsAre(3u));
  EXPECT_THAT(arrive(a, 5, "e", 7).close, ElementsAre(1u));
  a.idle(2, 8);
  EXPECT_THAT(arrive(a, 6, "f", 9).close, ElementsAre(4u));
  EXPECT_THAT(arrive(a, 7, "g", 10).close, ElementsAre(5u));
  EXPECT_THAT(arrive(a, 8, "h", 11).close, ElementsAre(2u));
  EXPECT_EQ(a.open(), 3u);
}

}  // namespace
}  // namespace vemo::transport::http
