// The runtime's inspection seam through the console's Inspector: agents in
// name order as they come and go, their counters, removal while others
// run (queued and later mail fails back), the tap on watched agents only,
// behaviours' state, and health naming a worker stuck in one step.
#include "admin/RuntimeInspector.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "admin/Api.h"
#include "admin/Json.h"
#include "support/ManualPlatform.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::admin {
namespace {

using lang::acl::ACLMessage;

// Sends `count` informs to `to` at setup; keeps what it receives.
class Talker : public core::Agent {
 public:
  // With the defaults a Talker sends nothing and just records its mail, which is how most tests
  // use it.
  Talker(std::string to = {}, int count = 0) : to_(std::move(to)), count_(count) {}
  void setup() override {
    for (int i = 0; i < count_; ++i) {
      ACLMessage m(ACLMessage::INFORM);
      m.addReceiver(core::AID(to_, false));
      m.setContent(fmt::format("m{}", i));
      send(std::move(m));
    }
    // Keep holds a reference to this agent's list, so tests can read `got` from the agent after
    // the behaviour has been handed over.
    addBehaviour(std::make_unique<Keep>(got));
  }
  std::vector<std::string> got;

 private:
  class Keep : public core::behaviours::CyclicBehaviour {
   public:
    explicit Keep(std::vector<std::string>& got) : got_(got) {}
    // Empties the queue before blocking, so several messages that arrive together are all recorded
    // in one step.
    void action() override {
      while (auto m = myAgent->receive()) got_.push_back(m->getContent());
      // Called after the queue is found empty; without it the cyclic behaviour would be run again
      // and again with nothing to do.
      block();
    }
    // This name is what the inspector reports as the behaviour's kind, checked in the threaded
    // test below.
    std::string getBehaviourName() const override { return "keep"; }

   private:
    std::vector<std::string>& got_;
  };
  std::string to_;
  int count_;
};

class RuntimeInspectorTest : public ::testing::Test {
 protected:
  // Declared before the inspector, which refers to its platform: members are built in this order
  // and destroyed in reverse, so the platform outlives the inspector.
  testing::ManualPlatform mp{0, 2};
  RuntimeInspector inspector{mp.platform, RuntimeInspectorOptions{}};
};

TEST_F(RuntimeInspectorTest, ListsAgentsInNameOrderAsTheyComeAndGo) {
  // Added out of order on purpose, so that a listing in name order cannot come from the order of
  // adding.
  for (const char* n : {"c", "a", "b2", "b1"}) mp.add<Talker>(n);
  mp.platform.startAgents();
  mp.runFor(1);
  // Flattens a page into a list of names, with the page's continuation, if there is one, as a last
  // "next:" entry. One comparison then covers both contents and paging.
  auto names = [&](std::string_view prefix, std::string_view after, std::size_t limit) {
    std::vector<std::string> out;
    const AgentPage p = inspector.agents(prefix, after, limit);
    for (const auto& a : p.agents) out.push_back(a.name);
    if (p.next) out.push_back("next:" + *p.next);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("", "", 10), (V{"a", "b1", "b2", "c"}));
  // When the limit cuts the listing, `next` names the first agent left out, b2.
  EXPECT_EQ(names("", "", 2), (V{"a", "b1", "next:b2"}));
  // `after` is exclusive: b1 itself is not repeated. The page holds exactly the two agents left,
  // so there is no continuation.
  EXPECT_EQ(names("", "b1", 2), (V{"b2", "c"}));
  EXPECT_EQ(names("b", "", 10), (V{"b1", "b2"}));
  // Prefix and `after` apply together: c comes after b1 too, but lacks the prefix.
  EXPECT_EQ(names("b", "b1", 10), (V{"b2"}));
  EXPECT_EQ(names("x", "", 10), V{});

  // Added after the index was built, and removed while the others run.
  mp.add<Talker>("aa");
  EXPECT_TRUE(inspector.removeAgent("b1"));
  mp.runFor(1);
  EXPECT_EQ(names("", "", 10), (V{"a", "aa", "b2", "c"}));
  // Removing the same name again reports false, so a caller can tell a removal from a name that is
  // not there.
  EXPECT_FALSE(inspector.removeAgent("b1"));
  // The C++ type name is reported with dots in place of "::", the anonymous namespace included.
  EXPECT_EQ(inspector.agent("aa")->summary.className, "vemo.admin.(anonymous namespace).Talker");
}

TEST_F(RuntimeInspectorTest, CountsAndFailsBackMailOfARemovedAgent) {
  auto& sink = mp.add<Talker>("sink");
  auto& src = mp.add<Talker>("src", "sink", 3);
  mp.platform.startAgents();
  mp.runFor(1);
  ASSERT_EQ(sink.got.size(), 3U);
  EXPECT_EQ(inspector.agent("src")->summary.sent, 3U);
  EXPECT_EQ(inspector.agent("sink")->summary.received, 3U);
  // The delivered count is for the whole platform, so anything src itself received is added to the
  // three informs.
  EXPECT_EQ(inspector.platform().delivered, 3U + src.got.size());

  // Mail queued for it when it goes, and mail sent later, fails back.
  for (int i = 0; i < 2; ++i) {
    auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
    m->setSender(core::AID("src", false));
    m->addReceiver(core::AID("sink", false));
    // Delivered without running the platform, so both messages stay in sink's queue until the
    // removal.
    mp.platform.deliver(std::move(m));
  }
  EXPECT_EQ(inspector.agent("sink")->summary.queue, 2U);
  // Sink goes with two messages unread. The test uses no reference to the agent object after this,
  // just its name.
  ASSERT_TRUE(inspector.removeAgent("sink"));
  mp.runFor(1);
  EXPECT_FALSE(inspector.agent("sink"));
  // Src is still there and takes mail from the console; this message lands in src.got beside the
  // failure notices and must not be counted as one.
  ASSERT_TRUE(inspector.sendMessage("src", {"inform", "x", ""}));
  auto later = std::make_unique<ACLMessage>(ACLMessage::INFORM);
  later->setSender(core::AID("src", false));
  later->addReceiver(core::AID("sink", false));
  mp.platform.deliver(std::move(later));
  mp.runFor(1);
  int failures = 0;
  // Adds one for each notice that names the missing agent: two for the mail queued at removal and
  // one for the message sent afterwards, 3 in all.
  for (const auto& c : src.got) failures += c.find("no such agent: sink") != std::string::npos;
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(inspector.platform().failed.at("no_such_agent"), 3U);
  EXPECT_NE(std::find(src.got.begin(), src.got.end(), "x"), src.got.end()) << "from the console";
}

TEST_F(RuntimeInspectorTest, TapsOnlyWatchedAgents) {
  mp.add<Talker>("quiet");
  mp.add<Talker>("loud");
  mp.platform.startAgents();
  mp.runFor(1);
  // Watches a single agent; a message matches when that agent is its sender or one of its
  // receivers.
  const auto stream = inspector.tap().subscribe({"loud"});
  auto sendTo = [&](const char* from, const char* to) {
    auto m = std::make_unique<ACLMessage>(ACLMessage::REQUEST);
    m->setSender(core::AID(from, false));
    m->addReceiver(core::AID(to, false));
    m->setContent(std::string(from) + ">" + to);
    mp.platform.deliver(std::move(m));
  };
  // Neither end is watched, so this message must leave no event.
  sendTo("quiet", "quiet");
  sendTo("quiet", "loud");
  // Matches through its sender although delivery fails. The failure notice that comes back to loud
  // matches as well, through its receiver, which makes three events.
  sendTo("loud", "nobody");
  mp.runFor(1);
  std::vector<MessageEvent> got;
  // The return value is the number of events skipped for lack of room, not the number taken.
  EXPECT_EQ(stream->take(got), 0U);
  ASSERT_EQ(got.size(), 3U) << "quiet>loud, loud>nobody, and the failure notice to loud";
  EXPECT_EQ(got[0].content, "quiet>loud");
  EXPECT_TRUE(got[0].delivered);
  EXPECT_EQ(got[0].performative, "request");
  EXPECT_EQ(got[1].receivers, std::vector<std::string>{"nobody"});
  EXPECT_FALSE(got[1].delivered);
  EXPECT_NE(got[1].reason.find("no such agent"), std::string::npos);
  // The notice is sent by the platform's "ams", so the tap sees the platform's own messages as
  // well as those between agents.
  EXPECT_EQ(got[2].sender, "ams");
  EXPECT_EQ(got[2].performative, "failure");

  inspector.tap().unsubscribe(stream);
  // An empty set of names watches all agents, so the quiet>quiet message ignored before is now
  // reported.
  const auto all = inspector.tap().subscribe({});
  sendTo("quiet", "quiet");
  got.clear();
  // The platform is not run in between: the event is already in the stream when deliver returns.
  all->take(got);
  EXPECT_EQ(got.size(), 1U);
}

// A behaviour that spins until told to stop: its worker makes no progress.
class Spinner : public core::Agent {
 public:
  explicit Spinner(std::atomic<bool>& stop, std::atomic<bool>& spinning)
      : stop_(stop), spinning_(spinning) {}
  void setup() override { addBehaviour(std::make_unique<Spin>(stop_, spinning_)); }

 private:
  class Spin : public core::behaviours::CyclicBehaviour {
   public:
    Spin(std::atomic<bool>& stop, std::atomic<bool>& spinning) : stop_(stop), spinning_(spinning) {}
    void action() override {
      // Set before the loop, so the test knows that a worker is inside this step before it moves
      // the clock.
      spinning_ = true;
      while (!stop_) std::this_thread::yield();
      // Once released, a long block keeps the cyclic behaviour from being run again straight away.
      block(100000);
    }

   private:
    std::atomic<bool>& stop_;
    std::atomic<bool>& spinning_;
  };
  // Both flags belong to the test and are shared between its thread and a worker, hence atomic.
  std::atomic<bool>& stop_;
  std::atomic<bool>& spinning_;
};

TEST(RuntimeInspectorThreads, ShowsBehavioursAndHealthNamesAStalledWorker) {
  auto clock = std::make_shared<runtime::ManualClock>(0);
  runtime::PlatformOptions o;
  // Two workers, so that one can be held by the spinner while the other stays free.
  o.threads = 2;
  runtime::Platform platform(o, clock, std::make_shared<runtime::MemoryTraceSink>());
  RuntimeInspectorOptions options;
  options.detailWaitMillis = 50;
  RuntimeInspector inspector(platform, options);
  Api api(inspector);
  std::atomic<bool> stop{false};
  std::atomic<bool> spinning{false};
  platform.addAgent("keeper", std::make_unique<Talker>());
  platform.start();
  platform.startAgents();
  while (platform.startedAgents() < 1) std::this_thread::yield();
  // Setup runs on a worker here, so the test first waits until one agent has started; asking
  // earlier could find the behaviour not yet added.
  const auto keeper = inspector.agent("keeper");
  ASSERT_TRUE(keeper);
  ASSERT_EQ(keeper->behaviours.size(), 1U);
  EXPECT_EQ(keeper->behaviours[0].kind, "keep");
  // Keep blocks without a timeout, so what it waits for is a message, not a time.
  EXPECT_EQ(keeper->behaviours[0].state, "waiting-message");

  // A healthy answer first, so the 503 below is known to come from the stuck worker.
  EXPECT_EQ(api.handle({"GET", "/health", ""}).status, 200U);
  platform.addAgent("spinner", std::make_unique<Spinner>(stop, spinning));
  while (!spinning) std::this_thread::yield();
  // Stalls are measured on the platform's clock, so moving it one millisecond past the limit is
  // enough and the test needs no real waiting.
  clock->advance(api.options().stallMillis + 1);
  const Response stalled = api.handle({"GET", "/health", ""});
  EXPECT_EQ(stalled.status, 503U);
  EXPECT_NE(stalled.body.find("has run one step for"), std::string::npos) << stalled.body;
  // The spinner is still in the middle of its step here, and the query must return all the same,
  // with an entry for its behaviours.
  EXPECT_FALSE(inspector.agent("spinner")->behaviours.empty()) << "answered as unknown";
  // Released before the platform is stopped, since the worker cannot leave its step while the flag
  // is false.
  stop = true;
  platform.stop();
}

}  // namespace
}  // namespace vemo::admin
