// The runtime's scheduling and delivery rules, on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/TransportHost.h"
#include "support/ManualPlatform.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::runtime {
namespace {

using core::Agent;
using core::behaviours::CyclicBehaviour;
using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualPlatform;

// A behaviour whose step is a function; it records when it ran.
class Step final : public CyclicBehaviour {
 public:
  // The function is given the Step itself, so a lambda can choose its own wait through block,
  // which the using line below makes public.
  explicit Step(std::function<void(Step&)> f) : f_(std::move(f)) {}
  void action() override {
    // Recorded before the function is called, so a step that throws still leaves its time in the
    // list.
    runs.push_back(myAgent->currentTimeMillis());
    f_(*this);
  }
  using CyclicBehaviour::block;
  // Lets a step's function reach the agent, for instance to receive messages.
  Agent& agent() { return *myAgent; }
  std::vector<std::int64_t> runs;

 private:
  std::function<void(Step&)> f_;
};

// An agent whose setup adds the given steps.
class Host final : public Agent {
 public:
  // The optional atSetup function lets a test send a message or throw from within setup.
  explicit Host(std::vector<std::function<void(Step&)>> steps,
                std::function<void(Agent&)> atSetup = {})
      : steps_(std::move(steps)), atSetup_(std::move(atSetup)) {}
  void setup() override {
    // Runs before any step is added, so when it throws the agent fails at start with no
    // behaviours.
    if (atSetup_) atSetup_(*this);
    for (auto& f : steps_) {
      auto s = std::make_unique<Step>(f);
      // The plain pointer is taken before the move hands ownership to the agent. It may be used
      // only as long as the behaviour lives.
      added.push_back(s.get());
      addBehaviour(std::move(s));
    }
  }
  // Not owned, in the order of the steps given to the constructor, and empty until setup has run.
  // Tests index it to read each step's run times.
  std::vector<Step*> added;

 private:
  std::vector<std::function<void(Step&)>> steps_;
  std::function<void(Agent&)> atSetup_;
};

// Leaves the sender unset. Tests that expect a failure notice to come back set one themselves.
ACLMessage inform(const std::string& to, const std::string& content) {
  ACLMessage m(ACLMessage::INFORM);
  m.addReceiver(core::AID(to, true));
  m.setContent(content);
  return m;
}

TEST(Scheduler, ABlockedBehaviourRunsExactlyWhenItsWaitHasPassed) {
  ManualPlatform p(1000);
  auto& a = p.add<Host>("a", std::vector<std::function<void(Step&)>>{
                                 [](Step& s) { s.block(500); }, [](Step& s) { s.block(5000); }});
  p.platform.startAgents();
  p.runFor(10'000);
  EXPECT_EQ(a.added[0]->runs.size(), 21u);  // at 1000, 1500, ..., 11000
  for (std::size_t i = 0; i < a.added[0]->runs.size(); ++i) {
    EXPECT_EQ(a.added[0]->runs[i], 1000 + 500 * static_cast<std::int64_t>(i));
  }
  // The longer wait is measured from its own last run and is not disturbed by the 500 ms behaviour
  // beside it.
  EXPECT_THAT(a.added[1]->runs, ElementsAre(1000, 6000, 11000));
}

TEST(Scheduler, NothingRunsBeforeStartAgents) {
  ManualPlatform p;
  auto& a = p.add<Host>("a", std::vector<std::function<void(Step&)>>{[](Step& s) { s.block(10); }});
  // Time passes with the agent registered but not started. Its setup must not have run, so no step
  // exists yet.
  p.runFor(100);
  EXPECT_TRUE(a.added.empty());
  p.platform.startAgents();
  p.runFor(100);
  ASSERT_EQ(a.added.size(), 1u);
  // Counted from the start call: one run at once and one every 10 ms up to and including 100 ms,
  // so 1 + 100 / 10 = 11.
  EXPECT_EQ(a.added[0]->runs.size(), 11u);
}

TEST(Scheduler, ZeroOrNegativeWaitsRunAgainSoonWithoutStarvingTimedWork) {
  ManualPlatform p(0, 1);
  auto& a =
      p.add<Host>("a", std::vector<std::function<void(Step&)>>{
                           [](Step& s) { s.block(0); }, [](Step& s) { s.block(-7); },
                           [](Step&) { /* no block at all */ }, [](Step& s) { s.block(100); }});
  p.platform.startAgents();
  p.runFor(1000);
  // Only a lower bound, because how often an unblocked behaviour runs within a given time is not a
  // promise this test makes.
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(a.added[static_cast<std::size_t>(i)]->runs.size(), 100u) << i;
  // The timed step keeps its exact pace beside three busy ones: 0, 100, ..., 1000 makes 11 runs,
  // the last one on time.
  EXPECT_EQ(a.added[3]->runs.size(), 11u);
  EXPECT_EQ(a.added[3]->runs.back(), 1000);
}

TEST(Scheduler, ASetBackClockNeitherStallsNorRushesWaits) {
  ManualPlatform p(50'000, 1);
  auto& a =
      p.add<Host>("a", std::vector<std::function<void(Step&)>>{[](Step& s) { s.block(1000); }});
  p.platform.startAgents();
  p.runFor(2500);  // runs at 50000, 51000, 52000; 500 ms of the wait have passed
  // The last run was at 52000 and the clock stood at 52500, so half of the 1000 ms wait is left.
  // After the jump it must end at 10000 + 500 = 10500, neither at once nor when the clock reaches
  // 53000 again.
  p.clock->set(10'000);
  // One millisecond short of the remaining wait, to show that the jump itself wakes nothing early.
  p.runFor(499);
  EXPECT_EQ(a.added[0]->runs.size(), 3u);
  p.runFor(1);  // the other 500 ms, counted on the set-back clock
  EXPECT_EQ(a.added[0]->runs.size(), 4u);
  EXPECT_EQ(a.added[0]->runs.back(), 10'500);
}

TEST(Scheduler, AWaitIsCountedFromWhenItsStepRanNotFromTheStartOfTheRound) {
  // One round runs all 300 steps; the first takes 30 ms. Counted from the
  // round's start, the steps after it would all come due again at 1100,
  // 70 ms after they ran, and bunch up with every step of that round.
  ManualPlatform p(1000, 1);
  std::vector<std::function<void(Step&)>> steps(300, [](Step& s) { s.block(100); });
  steps.front() = [&p](Step& s) {
    if (s.runs.size() == 1) p.clock->advance(30);
    s.block(100);
  };
  auto& a = p.add<Host>("a", std::move(steps));
  p.platform.startAgents();
  p.runFor(250);
  EXPECT_THAT(a.added.front()->runs, ElementsAre(1000, 1100, 1200));
  EXPECT_THAT(a.added.back()->runs, ElementsAre(1030, 1130, 1230));
}
TEST(Scheduler, BlockWithoutTimeWaitsForTheNextMessage) {
  ManualPlatform p;
  std::vector<std::string> got;
  auto& a = p.add<Host>("a", std::vector<std::function<void(Step&)>>{[&](Step& s) {
                          while (auto m = s.agent().receive()) got.push_back(m->getContent());
                          s.block();
                        }});
  p.platform.startAgents();
  p.runFor(1000);
  EXPECT_EQ(a.added[0]->runs.size(), 1u);
  p.platform.deliver(std::make_unique<ACLMessage>(inform("a", "x")));
  p.runFor(1);
  EXPECT_THAT(got, ElementsAre("x"));
  EXPECT_EQ(a.added[0]->runs.size(), 2u);
  p.runFor(1000);
  EXPECT_EQ(a.added[0]->runs.size(), 2u);
}

TEST(Scheduler, AFailingSetupRemovesOnlyThatAgentAndItsMailFailsBack) {
  ManualPlatform p;
  std::vector<std::string> senderGot;
  // Joins sender, performative and content into one string, so a check for "ams:6:" covers both
  // who sent the notice and what kind it is.
  auto& sender = p.add<Host>("s", std::vector<std::function<void(Step&)>>{[&](Step& s) {
                               while (auto m = s.agent().receive()) {
                                 senderGot.push_back(std::string(m->getSender().getLocalName()) +
                                                     ":" + std::to_string(m->getPerformative()) +
                                                     ":" + m->getContent());
                               }
                               s.block(100);
                             }});
  p.add<Host>("bad", std::vector<std::function<void(Step&)>>{},
              [](Agent&) { throw std::invalid_argument("property \"block\" is broken"); });
  // Queued before it starts: must come back once it has failed.
  ACLMessage early = inform("bad", "early");
  // The notice goes back to the message's sender, so the sender has to be set for it to reach
  // agent s.
  early.setSender(core::AID("s@test", true));
  p.platform.deliver(std::make_unique<ACLMessage>(early));
  p.platform.startAgents();
  p.runFor(200);
  // Sent once the agent is already gone, so this one fails at the look-up of the name, while the
  // early one had been waiting in the agent's queue.
  ACLMessage late = inform("bad", "late");
  late.setSender(core::AID("s@test", true));
  p.platform.deliver(std::make_unique<ACLMessage>(late));
  p.runFor(200);

  EXPECT_THAT(p.diagnostics->lines(),
              ElementsAre(HasSubstr("agent bad failed at start: property \"block\" is broken")));
  ASSERT_EQ(senderGot.size(), 2u);
  for (const auto& g : senderGot) {
    EXPECT_THAT(g, HasSubstr("ams:6:"));
    EXPECT_THAT(g, HasSubstr("no such agent: bad"));
  }
  // Only the sender is left; the failed agent no longer counts as registered.
  EXPECT_EQ(p.platform.agentCount(), 1u);
  EXPECT_GE(sender.added[0]->runs.size(), 4u);
}

// The host counts the agents that failed at start from this call; it comes
// before the agent counts as started, so a host that saw all agents started
// has heard of every failure.
TEST(Scheduler, TellsOfEachFailedSetupBeforeCountingItStarted) {
  auto clock = std::make_shared<runtime::ManualClock>(0);
  auto options = ManualPlatform::options("test", 1, std::make_shared<testing::Diagnostics>());
  std::vector<std::string> told;
  std::size_t startedWhenTold = 0;
  // The callback must be in the options before the platform exists, so it goes through this
  // pointer. It is filled in right after construction and before anything runs that could call
  // back.
  runtime::Platform* platform = nullptr;
  options.onStartFailure = [&](std::string_view agent, std::string_view why) {
    told.push_back(std::string(agent) + ": " + std::string(why));
    // Reads the count from inside the callback, the one moment at which the order of telling and
    // counting shows.
    startedWhenTold = platform->startedAgents();
  };
  runtime::Platform p(std::move(options), clock, std::make_shared<runtime::MemoryTraceSink>());
  platform = &p;
  p.addAgent("good", std::make_unique<Host>(std::vector<std::function<void(Step&)>>{}));
  p.addAgent("bad", std::make_unique<Host>(std::vector<std::function<void(Step&)>>{}, [](Agent&) {
               throw std::invalid_argument("property \"block\" is broken");
             }));
  p.startAgents();
  p.runUntil(100, *clock);
  EXPECT_THAT(told, ElementsAre("bad: property \"block\" is broken"));
  // The good agent may or may not have been counted by then, so the count is 0 or 1. A 2 would
  // mean the failed agent was counted before the host was told.
  EXPECT_LT(startedWhenTold, 2u);
  // A failed setup still counts as started in the end, so a host waiting for all its agents does
  // not wait for ever.
  EXPECT_EQ(p.startedAgents(), 2u);
}

TEST(Scheduler, AThrowingStepIsReportedAndRetriedLaterWhileTheAgentGoesOn) {
  ManualPlatform p;
  int calls = 0;
  auto& a = p.add<Host>(
      "a", std::vector<std::function<void(Step&)>>{[&](Step& s) {
                                                     // Calls 1 and 2 throw before reaching block, so
                                                     // their next run time comes from the runtime's retry
                                                     // delay and not from the step.
                                                     if (++calls <= 2)
                                                       throw std::runtime_error("bad token");
                                                     s.block(100);
                                                   },
                                                   [](Step& s) { s.block(100); }});
  p.platform.startAgents();
  p.runFor(3000);
  // Two failures, each followed by the retry delay, then every 100 ms.
  EXPECT_EQ(a.added[0]->runs[0], 0);
  // The retry delay seen here is 1000 ms: failures at 0 and 1000, and the first good run at 2000.
  EXPECT_EQ(a.added[0]->runs[1], 1000);
  EXPECT_EQ(a.added[0]->runs[2], 2000);
  // Three runs up to 2000, then 2100, 2200, ..., 3000 make ten more.
  EXPECT_EQ(a.added[0]->runs.size(), 3u + 10u);
  // The other behaviour of the same agent is not held up by the failures: 0 to 3000 in steps of
  // 100 is 31 runs.
  EXPECT_EQ(a.added[1]->runs.size(), 31u);
  const auto d = p.diagnostics->lines();
  // One report for each throw, with none for the good runs.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_THAT(d[0], HasSubstr("agent a: behaviour"));
  EXPECT_THAT(d[0], HasSubstr("bad token"));
}

TEST(Scheduler, UndeliverableMessagesComeBackFromAmsWithTheReason) {
  struct Case {
    std::string receiver;
    std::string reason;
  };
  // A bare name and a name with this platform's own part fail the same way, for want of an agent.
  // A foreign platform part gives a different reason, which names that platform.
  const std::vector<Case> cases = {
      {"nobody", "no such agent: nobody"},
      {"nobody@test", "no such agent: nobody"},
      {"x@elsewhere:1/VEMO", "platform unreachable: elsewhere:1/VEMO"},
  };
  for (const auto& c : cases) {
    // A new platform for each case, so no notice from an earlier case can be taken for this one's.
    ManualPlatform p;
    ACLMessage m = inform(c.receiver, "hi");
    m.setSender(core::AID("s@test", true));
    // Reply-with must return as the notice's in-reply-to, and the conversation id unchanged, so
    // that a sender can match the failure to its request.
    m.setReplyWith("r1");
    m.setConversationId("c1");
    std::unique_ptr<ACLMessage> back;
    p.add<Host>("s", std::vector<std::function<void(Step&)>>{[&](Step& s) {
                  // Moved out of the step so the checks can read the message after the run has
                  // ended.
                  if (auto got = s.agent().receive()) back = std::move(got);
                  s.block(10);
                }},
                [&](Agent& self) { self.send(m); });
    p.platform.startAgents();
    p.runFor(20);
    ASSERT_NE(back, nullptr) << c.receiver;
    EXPECT_EQ(back->getPerformative(), ACLMessage::FAILURE);
    EXPECT_EQ(back->getSender().getName(), "ams@test");
    EXPECT_THAT(back->getContent(), HasSubstr(c.reason));
    EXPECT_EQ(back->getInReplyTo(), "r1");
    EXPECT_EQ(back->getConversationId(), "c1");
  }
}

TEST(Scheduler, AFullQueueFailsBackAndAFailureIsNeverAnsweredWithAFailure) {
  ManualPlatform p;
  runtime::PlatformOptions o;
  // This step never calls receive and sleeps far longer than the test runs, so nothing leaves the
  // queue once it is filled.
  p.add<Host>("sink", std::vector<std::function<void(Step&)>>{[](Step& s) { s.block(1'000'000); }});
  p.platform.startAgents();
  p.runFor(1);
  const std::uint32_t limit = p.platform.options().mailboxLimit;
  // Fills the queue exactly to its limit. The check below expects a single report in all, so none
  // of these deliveries may cause one.
  for (std::uint32_t i = 0; i < limit; ++i) {
    p.platform.deliver(std::make_unique<ACLMessage>(inform("sink", "x")));
  }
  // A failure notice whose receiver is full: reported and dropped.
  ACLMessage notice(ACLMessage::FAILURE);
  notice.setSender(core::AID("ams@test", true));
  notice.addReceiver(core::AID("sink@test", true));
  p.platform.deliver(std::make_unique<ACLMessage>(notice));
  EXPECT_THAT(p.diagnostics->lines(),
              ElementsAre(HasSubstr("a failure notice could not be returned")));
}

// Real worker threads: each agent has two behaviours that check, without a
// lock, that no other step of the same agent runs at the same time, and
// message each other agent's ring neighbour.
struct Counters {
  // Atomic because agents on all the worker threads add to the same counters.
  std::atomic<int> overlaps{0};
  std::atomic<int> received{0};
  std::atomic<int> sent{0};
};

class Guarded final : public Agent {
 public:
  // Keeps a reference to the shared counters, and the number of the one agent it sends to.
  Guarded(Counters& c, int peer) : c_(c), peer_(peer) {}
  void setup() override;
  // How many steps of this agent are running now. It may only be 0 or 1 as long as the runtime
  // keeps them apart.
  std::atomic<int> inside{0};
  int steps = 0;  // plain: only this agent's steps touch it
  Counters& c_;
  int peer_;
};

class Check final : public CyclicBehaviour {
 public:
  explicit Check(Guarded& g) : g_(g) {}
  void action() override {
    // fetch_add gives the value before the addition, so anything but 0 means another step of this
    // agent is already inside.
    if (g_.inside.fetch_add(1) != 0) g_.c_.overlaps.fetch_add(1);
    ++g_.steps;
    while (auto msg = myAgent->receive()) g_.c_.received.fetch_add(1);
    // Both behaviours raise the same steps counter, so the limit of 100 messages is for the agent
    // as a whole and not for each behaviour.
    if (g_.steps <= 100) {
      ACLMessage m(ACLMessage::INFORM);
      m.addReceiver(core::AID("g" + std::to_string(g_.peer_), false));
      m.setSender(myAgent->getAID());
      myAgent->send(std::move(m));
      g_.c_.sent.fetch_add(1);
    }
    // Lowered after the last use of the shared state, so the whole body counts as being inside.
    g_.inside.fetch_sub(1);
    // Every third step waits 1 ms and the others ask to run again at once, which mixes timed waits
    // with immediate repeats.
    block(g_.steps % 3 == 0 ? 1 : 0);
  }

 private:
  Guarded& g_;
};

// Two behaviours are needed: with only one, there would be no second step of the agent to overlap
// with.
void Guarded::setup() {
  addBehaviour(std::make_unique<Check>(*this));
  addBehaviour(std::make_unique<Check>(*this));
}

TEST(Scheduler, ManyAgentsOnWorkerThreadsNeverOverlapTheirOwnSteps) {
  PlatformOptions o;
  o.threads = 4;
  Platform platform(o, std::make_shared<SteadyClock>(), std::make_shared<MemoryTraceSink>());
  // Enough agents for every shard to hold several runs of them.
  constexpr int kAgents = 1024;
  Counters c;
  for (int i = 0; i < kAgents; ++i) {
    // The agents form a ring: g0 sends to g1, and g1023 to g0, since (1023 + 1) % 1024 is 0. So
    // each agent is also sent exactly 100 messages.
    platform.addAgent("g" + std::to_string(i), std::make_unique<Guarded>(c, (i + 1) % kAgents));
  }
  platform.start();
  platform.startAgents();
  // Each agent's steps send 100 messages in all; wait (bounded) for them.
  const int expected = kAgents * 100;
  // Leaves as soon as all messages have arrived. The bound of 20000 sleeps turns a lost message
  // into a failed check below instead of a test that hangs.
  for (int i = 0; i < 20000 && c.received.load() < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform.stop();
  EXPECT_EQ(c.sent.load(), expected);
  EXPECT_EQ(c.received.load(), expected);
  EXPECT_EQ(c.overlaps.load(), 0);
}

TEST(Scheduler, MessageWakeupsAcrossThreadsAreNeverLost) {
  // Two agents on different shards bounce a counter, each behaviour
  // sleeping until a message arrives: a lost wake-up stalls the exchange.
  PlatformOptions o;
  o.threads = 2;
  Platform platform(o, std::make_shared<SteadyClock>(), std::make_shared<MemoryTraceSink>());
  std::atomic<int> hops{0};
  class Bounce final : public CyclicBehaviour {
   public:
    Bounce(std::string peer, std::atomic<int>& hops) : peer_(std::move(peer)), hops_(hops) {}
    void action() override {
      while (auto m = myAgent->receive()) {
        // fetch_add returns the old value, so adding 1 gives this message's own number. The
        // 20000th gets no answer, which ends the exchange at exactly that count.
        if (hops_.fetch_add(1) + 1 >= 20000) continue;
        ACLMessage next(ACLMessage::INFORM);
        next.addReceiver(core::AID(peer_, false));
        myAgent->send(std::move(next));
      }
      // No time limit here, on purpose: a timed wait would wake the behaviour anyway and hide a
      // lost wake-up.
      block();
    }

   private:
    std::string peer_;
    std::atomic<int>& hops_;
  };
  class Player final : public Agent {
   public:
    Player(std::string peer, std::atomic<int>& hops, bool serve)
        : peer_(std::move(peer)), hops_(hops), serve_(serve) {}
    void setup() override {
      addBehaviour(std::make_unique<Bounce>(peer_, hops_));
      // Only one player serves, so a single message is under way at any time and no second one can
      // make up for a wake-up that was missed.
      if (serve_) {
        ACLMessage first(ACLMessage::INFORM);
        first.addReceiver(core::AID(peer_, false));
        send(std::move(first));
      }
    }

   private:
    std::string peer_;
    std::atomic<int>& hops_;
    bool serve_;
  };
  // Agents are placed on shards in runs of consecutive additions: idle
  // agents in between put the two players on different shards.
  platform.addAgent("ping", std::make_unique<Player>("pong", hops, true));
  // Plain agents without behaviours, there only to take up places between the two players.
  for (int i = 0; i < 200; ++i)
    platform.addAgent("idle" + std::to_string(i), std::make_unique<Agent>());
  platform.addAgent("pong", std::make_unique<Player>("ping", hops, false));
  platform.start();
  platform.startAgents();
  // Waits for the full count or for the bound to run out. A stalled exchange leaves the count
  // short, and the last check reports it.
  for (int i = 0; i < 20000 && hops.load() < 20000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform.stop();
  EXPECT_EQ(hops.load(), 20000);
}

TEST(Scheduler, WakesHeldByADeliveringThreadComeAtItsRelease) {
  // A thread that holds its wakes (as the transport's does) delivers to an
  // agent that sleeps until a message arrives: the agent gets every batch
  // once the thread releases the wakes, and once the hold ends. A release
  // that woke nobody would stall a batch that found the worker asleep.
  PlatformOptions o;
  o.threads = 1;
  Platform platform(o, std::make_shared<SteadyClock>(), std::make_shared<MemoryTraceSink>());
  std::atomic<int> received{0};
  class Count final : public CyclicBehaviour {
   public:
    explicit Count(std::atomic<int>& received) : received_(received) {}
    void action() override {
      while (myAgent->receive()) received_.fetch_add(1);
      block();
    }

   private:
    std::atomic<int>& received_;
  };
  class Sink final : public Agent {
   public:
    explicit Sink(std::atomic<int>& received) : received_(received) {}
    void setup() override { addBehaviour(std::make_unique<Count>(received_)); }

   private:
    std::atomic<int>& received_;
  };
  platform.addAgent("sink", std::make_unique<Sink>(received));
  platform.start();
  platform.startAgents();
  const auto arrived = [&](int n) {
    for (int i = 0; i < 10000 && received.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return received.load() >= n;
  };
  constexpr int kBatches = 50;
  constexpr int kPerBatch = 5;
  bool allArrived = true;
  std::thread deliverer([&] {
    TransportHost& host = platform.transportHost();
    const core::AID sink("sink@" + platform.getName(), true);
    host.holdWakes(true);
    for (int b = 0; b <= kBatches && allArrived; ++b) {
      for (int i = 0; i < kPerBatch; ++i) {
        auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
        m->setContent("held");
        host.deliverInbound(std::move(m), {sink});
      }
      // The last batch is released by the end of the hold.
      if (b == kBatches) {
        host.holdWakes(false);
      } else {
        host.releaseWakes();
      }
      allArrived = arrived((b + 1) * kPerBatch);
    }
  });
  deliverer.join();
  platform.stop();
  EXPECT_TRUE(allArrived);
  EXPECT_EQ(received.load(), (kBatches + 1) * kPerBatch);
}

}  // namespace
}  // namespace vemo::runtime
