// A stop loses nothing without a word: what is still queued goes back to
// senders on other hosts, and what cannot go back is counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/TransportHost.h"
#include "support/ManualPlatform.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo {
namespace {

using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the platform asks of it, in order; at stop it fails back
// the one message it still holds, as a transport would.
class RecordingTransport final : public runtime::Transport {
 public:
  std::vector<std::string> localAddresses() const override { return {"http://here.invalid/acc"}; }
  void start(runtime::TransportHost& host) override { host_ = &host; }
  void flush(std::int64_t millis) override {
    events.push_back("flush " + std::to_string(millis) +
                     (host_->acceptsInbound() ? ", accepting" : ", refusing"));
  }
  void stop() override {
    events.emplace_back("stop");
    if (held) host_->failBack(*held, held->getReceivers().front(), "the transport stopped");
    held.reset();
  }
  void send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID>, std::string) override {
    events.push_back("send to " + msg->getReceivers().front().getName() + ": " + msg->getContent());
  }
  std::vector<std::string> events;
  std::unique_ptr<ACLMessage> held;

 private:
  runtime::TransportHost* host_ = nullptr;
};

// Never reads its queue.
class Deaf final : public core::Agent {
  class Wait final : public core::behaviours::CyclicBehaviour {
    void action() override { block(1'000'000); }
  };

 public:
  void setup() override { addBehaviour(std::make_unique<Wait>()); }
};

ACLMessage toDeaf(const std::string& sender, int performative = ACLMessage::INFORM) {
  ACLMessage m(performative);
  if (!sender.empty()) m.setSender(core::AID(sender, true));
  m.addReceiver(core::AID("deaf@test", true));
  m.setContent("x");
  return m;
}

TEST(Stop, QueuedMessagesGoBackToSendersElsewhereAndTheRestIsCounted) {
  testing::ManualPlatform p;
  auto transport = std::make_shared<RecordingTransport>();
  p.platform.setTransport(transport);
  p.add<Deaf>("deaf");
  p.platform.startAgents();
  p.runFor(1);
  for (const auto& m : {toDeaf("r1@Q"), toDeaf("r2@Q"), toDeaf("local@test"), toDeaf(""),
                        toDeaf("ams@Q", ACLMessage::FAILURE)}) {
    p.platform.deliver(std::make_unique<ACLMessage>(m));
  }
  // A message of a local agent that the transport still holds at stop.
  auto held = std::make_unique<ACLMessage>(ACLMessage::INFORM);
  held->setSender(core::AID("deaf@test", true));
  held->addReceiver(core::AID("far@Q", true));
  transport->held = std::move(held);

  p.platform.stop();

  ASSERT_EQ(transport->events.size(), 4u);
  EXPECT_THAT(transport->events[0], HasSubstr("send to r1@Q: "));
  EXPECT_THAT(transport->events[0], HasSubstr("deaf@test"));
  EXPECT_THAT(transport->events[0], HasSubstr("platform stopping"));
  EXPECT_THAT(transport->events[1], HasSubstr("send to r2@Q: "));
  EXPECT_EQ(transport->events[2], "flush 2000, refusing");
  EXPECT_EQ(transport->events[3], "stop");
  EXPECT_THAT(p.diagnostics->lines(),
              ElementsAre("stopping: 2 queued messages went back to their senders as failures "
                          "(platform stopping); 4 could not, their senders being agents of this "
                          "host, stopped too, or none"));
  // A second stop changes nothing.
  p.platform.stop();
  EXPECT_EQ(transport->events.size(), 4u);
}

TEST(Stop, WithNothingQueuedItSaysNothing) {
  testing::ManualPlatform p;
  p.add<Deaf>("deaf");
  p.platform.startAgents();
  p.runFor(1);
  p.platform.stop();
  EXPECT_TRUE(p.diagnostics->lines().empty());
}

}  // namespace
}  // namespace vemo
