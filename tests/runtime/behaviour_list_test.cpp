// An agent's list of behaviours: the order kept through additions and
// removals at every position, each behaviour destroyed exactly once.
#include "runtime/BehaviourList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vemo::runtime::detail {
namespace {

// Writes its id to a shared log when destroyed, so the log shows which behaviours went, in what
// order, and whether one went twice.
struct Counted : core::behaviours::Behaviour {
  Counted(int which, std::vector<int>& log) : id(which), destroyed(log) {}
  ~Counted() override { destroyed.push_back(id); }
  void action() override {}
  bool done() override { return false; }
  int id;
  // A reference, so the log must outlive the list; both tests declare it first for that reason.
  std::vector<int>& destroyed;
};

// The cast holds because these tests put nothing but Counted into a list. The walk is also checked
// against size(), so the two cannot drift apart unnoticed.
std::vector<int> ids(const BehaviourList& list) {
  std::vector<int> out;
  for (core::behaviours::Behaviour* b : list) out.push_back(static_cast<Counted*>(b)->id);
  EXPECT_EQ(out.size(), list.size());
  return out;
}

// Sizes 1 to 5 with each position removed make 15 combinations, covering the first, middle, last
// and sole behaviour.
TEST(BehaviourList, KeepsOrderThroughRemovalAtEveryPositionAndSize) {
  for (int n = 1; n <= 5; ++n) {
    for (int gone = 0; gone < n; ++gone) {
      SCOPED_TRACE(testing::Message() << n << " behaviours, removing #" << gone);
      std::vector<int> destroyed;
      std::vector<int> expected;
      {
        BehaviourList list;
        EXPECT_TRUE(list.empty());
        std::vector<core::behaviours::Behaviour*> added;
        for (int i = 0; i < n; ++i) {
          auto b = std::make_unique<Counted>(i, destroyed);
          // The raw pointer is taken before the move, which leaves `b` null.
          added.push_back(b.get());
          list.push_back(std::move(b));
          if (i != gone) expected.push_back(i);
        }
        EXPECT_EQ(list.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(list[static_cast<std::size_t>(n - 1)], added.back());

        list.erase(added[static_cast<std::size_t>(gone)]);
        // Removal destroys the behaviour at once, not when the list goes.
        EXPECT_EQ(destroyed, std::vector<int>{gone});
        EXPECT_EQ(ids(list), expected);
        EXPECT_EQ(list.empty(), n == 1);

        // One that is not there (already removed) changes nothing.
        list.erase(added[static_cast<std::size_t>(gone)]);
        EXPECT_EQ(ids(list), expected);

        // The list takes more after a removal, at its end.
        list.push_back(std::make_unique<Counted>(n, destroyed));
        expected.push_back(n);
        EXPECT_EQ(ids(list), expected);
      }
      // The rest go with the list, each once.
      std::vector<int> all = {gone};
      all.insert(all.end(), expected.begin(), expected.end());
      // Order counts too. For n = 3 and gone = 1 the log is 1, then 0, 2, 3: the removed one, the
      // two that stayed, and the one added later.
      EXPECT_EQ(destroyed, all);
    }
  }
}

TEST(BehaviourList, EmptiesAndFillsAgain) {
  std::vector<int> destroyed;
  BehaviourList list;
  std::vector<core::behaviours::Behaviour*> added;
  for (int i = 0; i < 4; ++i) {
    auto b = std::make_unique<Counted>(i, destroyed);
    added.push_back(b.get());
    list.push_back(std::move(b));
  }
  // Each pass removes the current first behaviour, so the rest must close up without changing
  // order.
  for (auto* b : added) list.erase(b);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3}));
  // A list emptied by removals must work like a new one.
  list.push_back(std::make_unique<Counted>(7, destroyed));
  EXPECT_EQ(ids(list), std::vector<int>{7});
}

}  // namespace
}  // namespace vemo::runtime::detail
