// Deliveries through the route an identifier caches: they reach the agent
// the name means now, never one that has left, on this platform only, and
// nothing is lost while an agent leaves under a stream of messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Routes.h"
#include "runtime/TransportHost.h"
#include "support/ManualPlatform.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::runtime {
namespace {

using core::Agent;
using core::AID;
using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualPlatform;

// Keeps "performative:content" of every message it gets; counts them too,
// for readers on other threads.
class Inbox final : public Agent {
 public:
  void setup() override {
    class Take final : public core::behaviours::CyclicBehaviour {
     public:
      explicit Take(Inbox& in) : in_(in) {}
      void action() override {
        while (auto m = myAgent->receive()) {
          in_.got.push_back(std::to_string(m->getPerformative()) + ":" + m->getContent());
          in_.count.fetch_add(1);
        }
        block();
      }

     private:
      Inbox& in_;
    };
    addBehaviour(std::make_unique<Take>(*this));
  }
  std::vector<std::string> got;
  std::atomic<int> count{0};
};

class FailsAtStart final : public Agent {
 public:
  void setup() override { throw std::runtime_error("no start"); }
};

std::unique_ptr<ACLMessage> to(const AID& receiver, std::string content,
                               const std::string& sender = "") {
  auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
  m->addReceiver(receiver);  // a copy: shares the name, and its route
  m->setContent(std::move(content));
  if (!sender.empty()) m->setSender(AID(sender, true));
  return m;
}

TEST(Routes, AStaleRouteFallsBackToTheNameAndReachesTheAgentThatHasItNow) {
  ManualPlatform p(0, 1);
  auto& sender = p.add<Inbox>("s");
  p.add<FailsAtStart>("x");
  const AID x("x@test", true);
  // Cached while the first agent named x is registered (its queue holds it).
  p.platform.deliver(to(x, "early", "s@test"));
  p.platform.startAgents();
  p.runFor(10);
  // The agent left: the cached route must not reach it, the name finds no one.
  p.platform.deliver(to(x, "late", "s@test"));
  p.runFor(10);
  auto& again = p.add<Inbox>("x");
  p.platform.startAgents();
  p.runFor(10);
  p.platform.deliver(to(x, "new", "s@test"));
  p.runFor(10);

  ASSERT_EQ(sender.got.size(), 2u);
  for (const auto& g : sender.got) EXPECT_THAT(g, HasSubstr("no such agent: x"));
  EXPECT_THAT(again.got, ElementsAre("7:new"));
}

TEST(Routes, AMessageFromAnotherHostFollowsTheRouteItsReceiverCachedOnlyWhileItHolds) {
  // The transport's receivers are copies of one kept identifier, so they
  // share its name record and the route cached there.
  ManualPlatform p(0, 1);
  auto& sender = p.add<Inbox>("s");
  p.add<FailsAtStart>("x");
  const AID x("x@test", true);
  auto inbound = [&](const char* content) {
    p.platform.transportHost().deliverInbound(to(x, content, "s@test"), {x});
  };
  inbound("early");
  p.platform.startAgents();
  p.runFor(10);
  inbound("late");
  p.runFor(10);
  auto& again = p.add<Inbox>("x");
  p.platform.startAgents();
  p.runFor(10);
  inbound("new");
  inbound("newer");  // by the route the one before cached
  p.runFor(10);

  ASSERT_EQ(sender.got.size(), 2u);
  for (const auto& g : sender.got) EXPECT_THAT(g, HasSubstr("no such agent: x"));
  EXPECT_THAT(again.got, ElementsAre("7:new", "7:newer"));
}

TEST(Routes, ARouteCachedByOnePlatformIsNotFollowedByAnother) {
  ManualPlatform a(0, 1, "one");
  ManualPlatform b(0, 1, "two");
  auto& inA = a.add<Inbox>("x");
  auto& inB = b.add<Inbox>("x");
  a.platform.startAgents();
  b.platform.startAgents();
  const AID x("x", true);  // no platform part: local to whichever delivers it
  for (const char* content : {"1", "2"}) {
    a.platform.deliver(to(x, std::string("a") + content));
    b.platform.deliver(to(x, std::string("b") + content));
  }
  a.runFor(10);
  b.runFor(10);
  EXPECT_THAT(inA.got, ElementsAre("7:a1", "7:a2"));
  EXPECT_THAT(inB.got, ElementsAre("7:b1", "7:b2"));
}

TEST(Routes, NothingIsLostWhileAnAgentLeavesUnderAStreamOfMessages) {
  // Threads keep sending to a cached identifier of an agent that fails at
  // start on a worker thread: every message comes back to the sender, from
  // the queue drained at removal or from the look-up after it.
  PlatformOptions o;
  o.threads = 2;
  o.diagnostics = [](std::string_view) {};
  Platform platform(o, std::make_shared<SteadyClock>(), std::make_shared<MemoryTraceSink>());
  auto& back = static_cast<Inbox&>(platform.addAgent("s", std::make_unique<Inbox>()));
  platform.addAgent("victim", std::make_unique<FailsAtStart>());
  const AID victim("victim@" + platform.getName(), true);
  platform.start();
  constexpr int kThreads = 3;
  constexpr int kEach = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        platform.deliver(to(victim, std::to_string(i), "s@" + platform.getName()));
        if (i == kEach / 10) std::this_thread::yield();
      }
    });
  }
  platform.startAgents();
  for (auto& s : senders) s.join();
  for (int i = 0; i < 20000 && back.count.load() < kThreads * kEach; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform.stop();
  EXPECT_EQ(back.count.load(), kThreads * kEach);
}

TEST(Routes, ThreadsOpeningAndClosingAtOnceNeverShareASlot) {
  // Each thread takes its slots in runs and gives back what it has left
  // when it ends; the next threads reuse them. A slot handed out twice, or
  // a run given back while still in use, shows as two open routes in one
  // slot or a route that no longer reaches its agent.
  constexpr std::size_t kThreads = 3;
  constexpr std::size_t kEach = 700;  // more than a run
  std::vector<Inbox> agents(kThreads * kEach);
  for (int generation = 0; generation < 2; ++generation) {
    // Per thread: its routes still open, and their agents.
    std::vector<std::vector<std::pair<std::uint64_t, Agent*>>> open(kThreads);
    // Each thread's routes are at a home of its own.
    const std::array<detail::RouteHome, kThreads> homes;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kEach; ++i) {
          Agent& agent = agents[t * kEach + i];
          const std::uint64_t route = detail::Routes::open(agent, homes[t].number());
          if (i % 3 == 0) {
            detail::Routes::close(route);
          } else {
            open[t].emplace_back(route, &agent);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> slots;
    for (std::size_t t = 0; t < kThreads; ++t) {
      for (const auto& [route, agent] : open[t]) {
        EXPECT_TRUE(slots.insert(detail::Routes::slotOf(route)).second);
        EXPECT_EQ(detail::Routes::peek(route, homes[t].number()), agent);
        EXPECT_EQ(detail::Routes::residentAt(detail::Routes::slotOf(route), homes[t].number()),
                  agent);
        // Not at home elsewhere, nor at no home.
        EXPECT_EQ(detail::Routes::peek(route, homes[(t + 1) % kThreads].number()), nullptr);
        EXPECT_EQ(detail::Routes::residentAt(detail::Routes::slotOf(route), 0), nullptr);
      }
    }
    for (const auto& routes : open) {
      for (const auto& [route, agent] : routes) {
        ASSERT_EQ(detail::Routes::pin(route), agent);
        detail::Routes::unpin(route);
        detail::Routes::close(route);
        EXPECT_EQ(detail::Routes::pin(route), nullptr);
      }
    }
  }
}

TEST(AidReplica, EachThreadGetsACopyEqualInValueThatFollowsChangesOfItsSource) {
  AID source("ams@one", true);
  source.addAddresses("http://a/acc");
  const AID& here = detail::AidReplica::onThisThread(source);
  EXPECT_EQ(here, source);
  EXPECT_EQ(here.getAddressesArray(), source.getAddressesArray());
  EXPECT_EQ(&detail::AidReplica::onThisThread(source), &here);

  const AID* there = nullptr;
  AID copyThere;
  std::thread([&] {
    there = &detail::AidReplica::onThisThread(source);
    copyThere = *there;
  }).join();
  EXPECT_NE(there, &here);
  EXPECT_EQ(copyThere, source);  // outlives the thread's replica

  // Another identifier, or the same one changed, is replicated afresh.
  source.addAddresses("http://b/acc");
  EXPECT_THAT(detail::AidReplica::onThisThread(source).getAddressesArray(),
              ElementsAre("http://a/acc", "http://b/acc"));
  const AID other("ams@two", true);
  EXPECT_EQ(detail::AidReplica::onThisThread(other).getName(), "ams@two");
  EXPECT_TRUE(detail::AidReplica::onThisThread(other).getAddressesArray().empty());
}

}  // namespace
}  // namespace vemo::runtime
