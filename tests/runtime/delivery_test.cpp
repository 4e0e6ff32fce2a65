// The delivery path as a transport sees it (TransportHost): a message from
// another host reaches each local receiver's queue, and every receiver it
// cannot reach is failed back to the sender with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/TransportHost.h"
#include "support/ManualPlatform.h"
#include "vemo/runtime/Transport.h"

namespace vemo::runtime {
namespace {

using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps what the platform hands it for other platforms (here: the failure
// notices for a sender on another host).
class Outbound final : public Transport {
 public:
  // Holds the message and receivers by value, so a test can inspect them after the platform's call
  // has returned.
  struct Sent {
    std::unique_ptr<ACLMessage> msg;
    std::vector<core::AID> receivers;
    std::string platform;
  };

  // This address must turn up on the "ams" sender of the notices, so that the far side has
  // somewhere to reply.
  std::vector<std::string> localAddresses() const override { return {"http://here.invalid:1/acc"}; }
  // Setting the transport on the platform leads here; the tests then use `host` to play the part
  // of messages coming in from outside.
  void start(TransportHost& h) override { host = &h; }
  void stop() override {}
  void send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
            std::string platform) override {
    sent.push_back({std::move(msg), std::move(receivers), std::move(platform)});
  }

  // Null until start has run, and not owned: it refers to the platform's own host object.
  TransportHost* host = nullptr;
  std::vector<Sent> sent;
};

struct Idle final : core::Agent {};

// A platform "test" whose queues hold one message each, with "bob" and "dora" empty and "full"
// already at its limit.
class Inbound : public ::testing::Test {
 protected:
  Inbound() {
    bob = &platform.addAgent("bob", std::make_unique<Idle>());
    dora = &platform.addAgent("dora", std::make_unique<Idle>());
    full = &platform.addAgent("full", std::make_unique<Idle>());
    platform.setTransport(transport);
    // Takes up the only place in the queue of "full", so that any further message to it is refused
    // until this one is received.
    std::unique_ptr<ACLMessage> first = message(ACLMessage::INFORM, "alice@far", "first");
    EXPECT_EQ(platform.deliverLocal("full", first), Platform::LocalDelivery::Delivered);
  }

  static std::unique_ptr<ACLMessage> message(int performative, const std::string& sender,
                                             const std::string& content) {
    auto m = std::make_unique<ACLMessage>(performative);
    // The part after "@" decides where a failure notice goes: for "alice@far" the transport is
    // asked to send to platform "far".
    core::AID from(sender, true);
    from.addAddresses("http://far.invalid:2/acc");
    m->setSender(std::move(from));
    m->setContent(content);
    return m;
  }

  PlatformOptions limited() {
    PlatformOptions o = testing::ManualPlatform::options("test", 1, diagnostics);
    // One waiting message is enough to fill a queue, which keeps the queue-full case short.
    o.mailboxLimit = 1;
    return o;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0);
  std::shared_ptr<testing::Diagnostics> diagnostics = std::make_shared<testing::Diagnostics>();
  // Members are initialized in the order of declaration. limited() reads `diagnostics` and the
  // constructor takes `clock`, so both must stay above this line, or the platform would be built
  // from pointers not yet set.
  Platform platform{limited(), clock, std::make_shared<MemoryTraceSink>()};
  std::shared_ptr<Outbound> transport = std::make_shared<Outbound>();
  // The platform owns the three agents; these pointers are filled in by the constructor.
  core::Agent* bob = nullptr;
  core::Agent* dora = nullptr;
  core::Agent* full = nullptr;
};

TEST_F(Inbound, ReachesEachLocalReceiverAndFailsBackEachOther) {
  ASSERT_EQ(transport->host, &platform.transportHost());
  // Two of the five can be reached and three cannot, each of those for a different reason. Good
  // and bad receivers alternate, so a failure must not stop delivery to those after it.
  std::vector<core::AID> receivers = {
      core::AID("bob@test", true),
      core::AID("nobody@test", true),
      core::AID("carol@elsewhere", true),
      core::AID("full@test", true),
      core::AID("dora", true),  // no platform part: this one
  };
  transport->host->deliverInbound(message(ACLMessage::INFORM, "alice@far", "hi"), receivers);

  for (core::Agent* agent : {bob, dora}) {
    SCOPED_TRACE(agent->getLocalName());
    auto got = agent->receive();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->getContent(), "hi");
    EXPECT_EQ(got->getSender().getName(), "alice@far");
    // An empty queue gives null, which shows that each receiver got the message exactly once.
    EXPECT_EQ(agent->receive(), nullptr);
  }
  // The refused message neither replaced the waiting one nor joined the queue behind it.
  EXPECT_EQ(full->receive()->getContent(), "first");
  EXPECT_EQ(full->receive(), nullptr);

  // One notice per receiver not reached, in the receivers' order, each to
  // the sender on its platform and from this platform's "ams".
  const char* reasons[] = {"no such agent: nobody", "unknown platform elsewhere: this is test",
                           "queue full: full has 1 messages waiting"};
  // The reasons stand in the order of the unreachable receivers, so index i ties each notice to
  // its receiver.
  ASSERT_EQ(transport->sent.size(), std::size(reasons));
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    SCOPED_TRACE(reasons[i]);
    const Outbound::Sent& s = transport->sent[i];
    EXPECT_EQ(s.platform, "far");
    // The notice goes to the sender alone, not to the other receivers of the failed message.
    ASSERT_EQ(s.receivers.size(), 1u);
    EXPECT_EQ(s.receivers[0].getName(), "alice@far");
    EXPECT_EQ(s.msg->getPerformative(), ACLMessage::FAILURE);
    EXPECT_EQ(s.msg->getSender().getName(), "ams@test");
    EXPECT_THAT(s.msg->getSender().getAddressesArray(), ElementsAre("http://here.invalid:1/acc"));
    EXPECT_THAT(s.msg->getContent(), HasSubstr(reasons[i]));
  }
  // Every failure went back as a notice, so nothing was left to report locally.
  EXPECT_TRUE(diagnostics->lines().empty());
}

TEST_F(Inbound, AFailureNoticeIsNeverAnsweredWithAnother) {
  // Two hosts must not send each other notices about notices.
  transport->host->deliverInbound(message(ACLMessage::FAILURE, "ams@far", "(gone)"),
                                  {core::AID("nobody@test", true)});
  // "nobody" does not exist here, which for an INFORM would send a notice back. For a FAILURE the
  // platform writes a diagnostic line instead, so the loss still shows.
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_THAT(diagnostics->lines(),
              ElementsAre(HasSubstr("a failure notice could not be returned")));
}

TEST_F(Inbound, EachNoticeNamesItsOwnReceiversAndReasonThoughTheyRepeat) {
  // Notices that repeat share their text; one that differs in any part,
  // even right after a run of the same, must not take the text before.
  struct Case {
    std::vector<std::string> receivers;
    std::string reason;
    std::string content;
  };
  const std::string from =
      "((action (agent-identifier :name ams@test) (send-message :receiver (set";
  // Each row changes one thing against the row before: nothing, the receiver, the reason, a second
  // receiver, then back to one. A reason of one word stands bare, while one with a space is
  // quoted.
  const std::vector<Case> cases = {
      {{"x@a"}, "down", from + " (agent-identifier :name x@a)))) (internal-error down))"},
      {{"x@a"}, "down", from + " (agent-identifier :name x@a)))) (internal-error down))"},
      {{"y@a"}, "down", from + " (agent-identifier :name y@a)))) (internal-error down))"},
      {{"y@a"},
       "gone away",
       from + " (agent-identifier :name y@a)))) (internal-error \"gone away\"))"},
      {{"y@a", "x@a"},
       "gone away",
       from +
           " (agent-identifier :name y@a) (agent-identifier :name x@a)))) (internal-error \"gone "
           "away\"))"},
      {{"y@a"},
       "gone away",
       from + " (agent-identifier :name y@a)))) (internal-error \"gone away\"))"},
  };
  // One failed message serves all rows, so the receivers and the reason are all that can change
  // the text.
  const auto failed = message(ACLMessage::INFORM, "alice@far", "hi");
  for (const Case& c : cases) {
    std::vector<core::AID> receivers;
    for (const auto& r : c.receivers) receivers.emplace_back(r, true);
    // failBack takes either one receiver or a list; both forms must build the same kind of text.
    if (receivers.size() == 1) {
      transport->host->failBack(*failed, receivers.front(), c.reason);
    } else {
      transport->host->failBack(*failed, receivers, c.reason);
    }
  }
  ASSERT_EQ(transport->sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(transport->sent[i].msg->getContent(), cases[i].content) << i;
  }

  // Another platform on the same thread: its own "ams" in the text.
  Platform other{testing::ManualPlatform::options("other", 1, diagnostics), clock,
                 std::make_shared<MemoryTraceSink>()};
  auto elsewhere = std::make_shared<Outbound>();
  other.setTransport(elsewhere);
  // Receiver and reason repeat the last row, so only the platform differs. Text reused from that
  // row would name ams@test here.
  elsewhere->host->failBack(*failed, core::AID("y@a", true), "gone away");
  ASSERT_EQ(elsewhere->sent.size(), 1u);
  EXPECT_THAT(elsewhere->sent[0].msg->getContent(),
              HasSubstr("(agent-identifier :name ams@other)"));
}

TEST_F(Inbound, TheHostIsThePlatform) {
  TransportHost& host = *transport->host;
  EXPECT_EQ(host.platformName(), "test");
  // Compares addresses: the host must return the platform's own AID object, not an equal copy.
  EXPECT_EQ(&host.amsAID(), &platform.amsAID());
  EXPECT_TRUE(host.isLocal(core::AID("x@test", true)));
  EXPECT_TRUE(host.isLocal(core::AID("x", true)));
  // "testing" starts with "test", so the platform name must match as a whole and not by its
  // beginning.
  EXPECT_FALSE(host.isLocal(core::AID("x@testing", true)));
  // The platform was given this same clock object, so a change made here must show through the
  // host.
  clock->set(1234);
  EXPECT_EQ(host.clock().nowMillis(), 1234);
  host.report("from the transport");
  EXPECT_THAT(diagnostics->lines(), ElementsAre("from the transport"));
}

// Traces a line at start, then sends `far` a message.
struct TracesThenSends final : core::Agent {
  void setup() override {
    trace("before the send");
    ACLMessage m(ACLMessage::INFORM);
    m.addReceiver(core::AID("far@elsewhere", true));
    m.setContent("x");
    send(m);
  }
};

TEST(ToOtherHosts, WhatTheSenderTracedIsInTheTraceBeforeTheTransportHandsTheMessageOn) {
  // A worker holds its agents' lines and hands them on a round's worth at a
  // time; the transport's thread acts on a message at once (its answer may
  // make another worker trace), so the lines traced before it go first: the
  // transport says when it passes a message on (handingOff), and the
  // platform then hands on the sending thread's lines.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  FdTraceSink::Options o;
  o.flushMillis = 1'000'000;  // written out by explicit flushes only
  auto sink = std::make_shared<FdTraceSink>(fd, o);
  auto clock = std::make_shared<ManualClock>(0);
  auto diagnostics = std::make_shared<testing::Diagnostics>();
  Platform platform(testing::ManualPlatform::options("test", 1, diagnostics), clock, sink);
  // What the trace shows when the transport gets the message, and when it
  // is about to pass it on: flushed by another thread, which holds none of
  // this one's lines.
  std::string received;
  std::string traced;
  class Watching final : public Transport {
   public:
    Watching(FdTraceSink& sink, int fd, std::string& received, std::string& traced)
        : sink_(sink), fd_(fd), received_(received), traced_(traced) {}
    std::vector<std::string> localAddresses() const override {
      return {"http://here.invalid:1/acc"};
    }
    void start(TransportHost& host) override { host_ = &host; }
    void stop() override {}
    void send(std::unique_ptr<ACLMessage>, std::vector<core::AID>, std::string) override {
      received_ = written();
      host_->handingOff();
      traced_ = written();
    }

   private:
    std::string written() {
      std::thread([this] { sink_.flush(); }).join();
      char buf[256];
      const ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
      return {buf, n > 0 ? static_cast<std::size_t>(n) : 0};
    }

    FdTraceSink& sink_;
    int fd_;
    std::string& received_;
    std::string& traced_;
    TransportHost* host_ = nullptr;
  };
  platform.setTransport(std::make_shared<Watching>(*sink, fd, received, traced));
  platform.addAgent("a", std::make_unique<TracesThenSends>());
  {
    TraceBatch held(*sink);  // as on a worker thread
    platform.startAgents();
    platform.runUntil(10, *clock);
  }
  // Still held when the transport got the message: they need to be out only
  // before it goes on to another thread (one failed at once comes back
  // through the delivery, which orders its notice itself).
  EXPECT_EQ(received, "");
  EXPECT_EQ(traced, "before the send\n");
  std::fclose(file);
}

}  // namespace
}  // namespace vemo::runtime
