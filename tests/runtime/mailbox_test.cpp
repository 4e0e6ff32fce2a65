// The mailbox: arrival order, the limit (messages from other threads and the
// owner's own counted together), and many producers with one owner.
#include "runtime/Mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vemo::runtime::detail {
namespace {

using lang::acl::ACLMessage;

// The caller keeps the message in its own pointer and hands that pointer to push or pushOwn, so a
// test can still look at it after a refusal.
std::unique_ptr<ACLMessage> message(const std::string& content) {
  auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
  m->setContent(content);
  return m;
}

TEST(Mailbox, KeepsArrivalOrderAcrossRefills) {
  Mailbox box;
  for (int i = 0; i < 3; ++i) {
    auto m = message(std::to_string(i));
    ASSERT_EQ(box.push(m, 100), Mailbox::Push::Accepted);
  }
  EXPECT_EQ(box.pop()->getContent(), "0");
  // Pushed while "1" and "2" are still unread, so it has to come out behind them and not straight
  // after the "0" just popped.
  auto late = message("3");
  box.push(late, 100);
  EXPECT_EQ(box.pop()->getContent(), "1");
  EXPECT_EQ(box.pop()->getContent(), "2");
  EXPECT_EQ(box.pop()->getContent(), "3");
  EXPECT_EQ(box.pop(), nullptr);
  EXPECT_EQ(box.size(), 0u);
}

// A script of operations on one mailbox: 'r' pushes the next number from
// another thread's side, 'o' pushes it on the owner's side, 'p' pops and
// appends what came ('-' for nothing).
struct OrderCase {
  const char* script;
  const char* popped;
};

TEST(Mailbox, OwnersMessagesAndOthersKeepArrivalOrder) {
  const OrderCase cases[] = {
      {"ooopppp", "012-"},       {"rorop", "0"},       {"roroppppp", "0123-"},
      {"rrooppppp", "0123-"},  // the others' first: they came first
      {"rrpoorppppp", "01234-"}, {"oprrpopp", "0123"}, {"p", "-"},
  };
  for (const auto& c : cases) {
    Mailbox box;
    std::string popped;
    int n = 0;
    // For "rrpoorppppp", 0 and 1 arrive from outside and 0 is popped. The owner then adds 2 and 3,
    // another thread's side adds 4, and the five last pops give 1, 2, 3, 4 and nothing: "01234-".
    for (const char* op = c.script; *op != '\0'; ++op) {
      if (*op == 'p') {
        auto m = box.pop();
        popped += m ? m->getContent() : "-";
        continue;
      }
      // The number advances on pushes only, so each content is its place in the arrival order,
      // whichever side it came from.
      auto m = message(std::to_string(n++));
      const auto pushed = *op == 'r' ? box.push(m, 100) : box.pushOwn(m, 100);
      ASSERT_EQ(pushed, Mailbox::Push::Accepted) << c.script;
    }
    EXPECT_EQ(popped, c.popped) << c.script;
  }
}

TEST(Mailbox, SizeCountsBothSidesUntilPopped) {
  Mailbox box;
  auto a = message("a");
  auto b = message("b");
  box.push(a, 100);
  box.pushOwn(b, 100);  // takes the stack first
  EXPECT_EQ(box.size(), 2u);
  auto c = message("c");
  box.push(c, 100);
  EXPECT_EQ(box.size(), 3u);
  // One pop lowers the size by exactly one, even if the box moves messages about internally to
  // serve it.
  box.pop();
  EXPECT_EQ(box.size(), 2u);
  box.pop();
  box.pop();
  EXPECT_EQ(box.size(), 0u);
}

TEST(Mailbox, RefusesPastTheLimitAndLeavesTheMessageWithTheCaller) {
  Mailbox box;
  auto a = message("a");
  auto b = message("b");
  ASSERT_EQ(box.push(a, 1), Mailbox::Push::Accepted);
  ASSERT_EQ(box.push(b, 1), Mailbox::Push::Full);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getContent(), "b");
  // Taking "a" out frees the only place, so the same "b" that was refused goes in without being
  // built again.
  box.pop();
  EXPECT_EQ(box.push(b, 1), Mailbox::Push::Accepted);
}

TEST(Mailbox, TheLimitCountsTheOwnersMessagesAndOthersTogether) {
  // Run with each side filling the first place, since either side's messages could be the ones
  // left out of the count.
  for (const bool ownFirst : {false, true}) {
    Mailbox box;
    auto a = message("a");
    auto b = message("b");
    auto c = message("c");
    ASSERT_EQ(ownFirst ? box.pushOwn(a, 2) : box.push(a, 2), Mailbox::Push::Accepted);
    ASSERT_EQ(ownFirst ? box.push(b, 2) : box.pushOwn(b, 2), Mailbox::Push::Accepted);
    EXPECT_EQ(box.push(c, 2), Mailbox::Push::Full) << ownFirst;
    // This second try can use c again because the refusal above left it in place.
    EXPECT_EQ(box.pushOwn(c, 2), Mailbox::Push::Full) << ownFirst;
    ASSERT_NE(c, nullptr);
    box.pop();
    EXPECT_EQ(box.pushOwn(c, 2), Mailbox::Push::Accepted) << ownFirst;
  }
}

TEST(Mailbox, ManyProducersAndTheOwnerLoseNothingAndKeepEachProducersOrder) {
  Mailbox box;
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producers spin here until all of them exist, so that their pushes really compete.
      while (!go.load()) {
      }
      for (int i = 0; i < kEach; ++i) {
        // Built once per number and offered until accepted. A Full answer leaves m filled, so the
        // retry sends the same message and the producer's order holds.
        auto m = message(std::to_string(p) + ":" + std::to_string(i));
        while (box.push(m, 1000) == Mailbox::Push::Full) std::this_thread::yield();
      }
    });
  }
  go = true;
  // The owner queues its own messages (as producer kProducers) between pops.
  std::vector<int> next(kProducers + 1, 0);
  int own = 0;
  int received = 0;
  // Ends after 5 * 20000 = 100000 messages, the owner's share included. A lost message would keep
  // this loop from ending.
  while (received < (kProducers + 1) * kEach) {
    if (own < kEach) {
      auto m = message(std::to_string(kProducers) + ":" + std::to_string(own));
      // The number moves on only when the push is accepted. After Full the message is dropped and
      // the next turn builds it again with the same number, so no gap appears.
      if (box.pushOwn(m, 1000) == Mailbox::Push::Accepted) ++own;
    }
    auto m = box.pop();
    if (!m) continue;
    const std::string& c = m->getContent();
    const auto colon = c.find(':');
    const int p = std::stoi(c.substr(0, colon));
    const int i = std::stoi(c.substr(colon + 1));
    // Order is checked per producer, as the interleaving between producers is not fixed. "2:17"
    // must come when next[2] is 17, which catches loss, repeats and swaps alike.
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
    ++next[static_cast<std::size_t>(p)];
    ++received;
  }
  // All messages have been received by now, so no producer is still waiting for room and the joins
  // return.
  for (auto& t : producers) t.join();
  EXPECT_EQ(box.pop(), nullptr);
}

}  // namespace
}  // namespace vemo::runtime::detail
