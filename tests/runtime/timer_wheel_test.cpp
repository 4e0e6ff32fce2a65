// The timing wheel: due times at every level, against a reference model.
#include "runtime/TimerWheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace vemo::runtime::detail {
namespace {

// The wheel holds nodes by pointer and keeps its bookkeeping in their timer fields, so a node must
// stay at one address while queued; the tests size their vectors before the first insert. Starting
// at kNotQueued makes a fresh node read as not queued.
struct Node {
  int id = 0;
  std::uint32_t timerIndex_ = 0;
  std::uint64_t timerDue_ = 0;
  std::uint16_t timerSlot_ = TimerWheel<Node>::kNotQueued;
};

using Wheel = TimerWheel<Node>;

struct Fired {
  std::uint64_t at;
  int id;
};

// Reads now() inside the callback, so each entry carries the time at which the wheel fired the
// node, not the target `to`.
std::vector<Fired> advance(Wheel& w, std::uint64_t to) {
  std::vector<Fired> fired;
  w.advance(to, [&](Node* n) { fired.push_back({w.now(), n->id}); });
  return fired;
}

TEST(TimerWheel, FiresEachNodeExactlyAtItsDueTime) {
  // Waits at every level: within a slot, across slot and level boundaries,
  // and far ahead.
  const std::vector<std::uint64_t> waits = {
      1,    2,    63,      64,      65,         500,        4095,
      4096, 5000, 262'143, 262'144, 86'400'000, 1ull << 36, (1ull << 40) + 7};
  // The last four starts sit just below a power of two, so short waits carry into higher bits:
  // start 63 with wait 1 is due at 64.
  for (const std::uint64_t start :
       {0ull, 1ull, 63ull, 4095ull, (1ull << 32) - 3, (1ull << 36) - 1}) {
    Wheel w(start);
    std::vector<Node> nodes(waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      nodes[i].id = static_cast<int>(i);
      w.insert(&nodes[i], start + waits[i]);
    }
    // The waits ascend, so one advance to the last due time must fire every node.
    const auto fired = advance(w, start + waits.back());
    ASSERT_EQ(fired.size(), waits.size()) << "start " << start;
    for (std::size_t i = 0; i < fired.size(); ++i) {
      EXPECT_EQ(fired[i].at, start + waits[static_cast<std::size_t>(fired[i].id)])
          << "start " << start;
      if (i > 0) {
        EXPECT_LE(fired[i - 1].at, fired[i].at);
      }
    }
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(TimerWheel, MatchesAReferenceUnderRandomInsertsRemovesAndSteps) {
  std::mt19937_64 rng(12345);
  Wheel w(1000);
  std::vector<Node> nodes(2000);
  std::multimap<std::uint64_t, int> reference;
  // Nodes may share a due time, so erasing by key could drop several; the iterator picks out one
  // entry and stays valid while others come and go.
  std::map<int, std::multimap<std::uint64_t, int>::iterator> where;
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = static_cast<int>(i);

  for (int round = 0; round < 3000; ++round) {
    for (int k = 0; k < 5; ++k) {
      Node& n = nodes[rng() % nodes.size()];
      if (w.queued(&n)) {
        w.remove(&n);
        reference.erase(where[n.id]);
        where.erase(n.id);
      } else {
        // About one wait in four ranges from 1 to 300000, the others from 1 to 700. Zero is left
        // out because a node due now fires one tick later than the reference would say.
        const std::uint64_t wait = 1 + rng() % ((rng() % 4 == 0) ? 300'000 : 700);
        w.insert(&n, w.now() + wait);
        where[n.id] = reference.emplace(w.now() + wait, n.id);
      }
    }
    const std::uint64_t to = w.now() + rng() % 400;
    const auto fired = advance(w, to);
    std::vector<Fired> expected;
    while (!reference.empty() && reference.begin()->first <= to) {
      expected.push_back({reference.begin()->first, reference.begin()->second});
      where.erase(reference.begin()->second);
      reference.erase(reference.begin());
    }
    ASSERT_EQ(fired.size(), expected.size()) << "round " << round;
    // Same nodes at the same times; the order within one millisecond is free.
    std::vector<std::pair<std::uint64_t, int>> a, b;
    for (const auto& f : fired) a.emplace_back(f.at, f.id);
    for (const auto& f : expected) b.emplace_back(f.at, f.id);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "round " << round;
    ASSERT_EQ(w.size(), reference.size());
  }
}

TEST(TimerWheel, NextEventNeverPassesADueTimeAndIsNeverWhenEmpty) {
  Wheel w(10);
  EXPECT_EQ(w.nextEvent(), Wheel::kNever);
  Node a, b;
  w.insert(&a, 10 + 5000);
  w.insert(&b, 10 + 70);
  // Only a bound is checked: the answer may come before 80, the earlier of the two due times, but
  // must lie after now.
  EXPECT_LE(w.nextEvent(), 80u);
  EXPECT_GT(w.nextEvent(), 10u);
  w.remove(&b);
  EXPECT_LE(w.nextEvent(), 5010u);
  w.remove(&a);
  EXPECT_EQ(w.nextEvent(), Wheel::kNever);
}

TEST(TimerWheel, ANodeDueNowOrInThePastFiresOnTheNextTick) {
  Wheel w(100);
  Node n;
  w.insert(&n, 50);
  // The wheel already stands at 100, so this makes no tick; the node then fires at 101, not at its
  // due time of 50.
  EXPECT_TRUE(advance(w, 100).empty());
  const auto fired = advance(w, 101);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, 101u);
}

TEST(TimerWheel, ExpiredCallbackMayReinsert) {
  Wheel w(0);
  Node n;
  w.insert(&n, 10);
  int runs = 0;
  // Runs at 10, 20 and so on up to 1000 make 100; the last one inserts the node for 1010, past the
  // target, so it ends up queued.
  w.advance(1000, [&](Node* x) {
    ++runs;
    w.insert(x, w.now() + 10);
  });
  EXPECT_EQ(runs, 100);
  EXPECT_TRUE(w.queued(&n));
}

TEST(TimerWheel, ANodeThatFiredIsNotQueuedAndRemovingItSparesItsOldSlot) {
  // Expiry leaves the nodes' fields as they were; the slot they named may
  // hold other nodes by the time one of them is removed.
  Wheel w(0);
  Node a, b, c;
  a.id = 1;
  b.id = 2;
  c.id = 3;
  w.insert(&a, 10);
  EXPECT_TRUE(w.queued(&a));
  ASSERT_EQ(advance(w, 10).size(), 1u);
  EXPECT_FALSE(w.queued(&a));
  // b and c take a's old slot (8192 ms later) and index.
  w.insert(&b, 10 + Wheel::kNearSlots);
  w.insert(&c, 10 + Wheel::kNearSlots);
  EXPECT_FALSE(w.queued(&a));
  // The fields of a still name a place that b or c now holds, so remove must notice that a is not
  // there and change nothing.
  w.remove(&a);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_TRUE(w.queued(&b));
  EXPECT_TRUE(w.queued(&c));
  const auto fired = advance(w, 10 + Wheel::kNearSlots);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_FALSE(w.queued(&b));
  EXPECT_FALSE(w.queued(&c));
  // A node never inserted is not queued either.
  EXPECT_FALSE(w.queued(&a));
  Node fresh;
  EXPECT_FALSE(w.queued(&fresh));
}

}  // namespace
}  // namespace vemo::runtime::detail
