// The mailbox: arrival order, the limit, and many producers with one owner.
#include "runtime/Mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vemo::runtime::detail {
namespace {

using lang::acl::ACLMessage;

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
  auto late = message("3");
  box.push(late, 100);
  EXPECT_EQ(box.pop()->getContent(), "1");
  EXPECT_EQ(box.pop()->getContent(), "2");
  EXPECT_EQ(box.pop()->getContent(), "3");
  EXPECT_EQ(box.pop(), nullptr);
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
  box.pop();
  EXPECT_EQ(box.push(b, 1), Mailbox::Push::Accepted);
}

TEST(Mailbox, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  Mailbox box;
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) {
      }
      for (int i = 0; i < kEach; ++i) {
        auto m = message(std::to_string(p) + ":" + std::to_string(i));
        while (box.push(m, 1000) == Mailbox::Push::Full) std::this_thread::yield();
      }
    });
  }
  go = true;
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    auto m = box.pop();
    if (!m) continue;
    const std::string& c = m->getContent();
    const auto colon = c.find(':');
    const int p = std::stoi(c.substr(0, colon));
    const int i = std::stoi(c.substr(colon + 1));
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
    ++next[static_cast<std::size_t>(p)];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(box.pop(), nullptr);
}

}  // namespace
}  // namespace vemo::runtime::detail
