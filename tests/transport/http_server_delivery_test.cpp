// The receiving side's request handling, fed bytes directly (no sockets):
// what reaches the platform's agents, messages sent again, and refusals
// once the platform stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ServerConnectionFixture.h"

namespace vemo::transport::http {
namespace {

using namespace serverside;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ServerConnectionTest, AMessageSentAgainIsAnswered200AndNotDeliveredTwice) {
  const std::string a = "http://a.example/acc";
  auto c = connection();
  std::string out;
  c.receive(stamped(inform("one"), a, "m-1"), out);
  c.receive(stamped(inform("one again"), a, "m-1"), out);
  // The same id from another sender, and another id: new messages.
  c.receive(stamped(inform("two"), "http://b.example/acc", "m-1"), out);
  c.receive(stamped(inform("three"), a, "m-2"), out);
  // Without an id, nothing to tell: delivered.
  c.receive(request(inform("four")), out);
  c.receive(request(inform("four")), out);
  mp.runFor(1);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200, 200, 200, 200));
  std::vector<std::string> contents;
  for (const auto& m : bob->got) contents.push_back(m.getContent());
  EXPECT_THAT(contents, ElementsAre("one", "two", "three", "four", "four"));
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_TRUE(outcomes[1].repeat);
  EXPECT_FALSE(outcomes[0].repeat || outcomes[2].repeat || outcomes[3].repeat);
}

TEST(RepeatFilter, RemembersTheLastIdsOnly) {
  RepeatFilter f(2);
  EXPECT_TRUE(f.firstTime("a", "1"));
  EXPECT_FALSE(f.firstTime("a", "1"));
  EXPECT_TRUE(f.firstTime("a", "2"));
  EXPECT_TRUE(f.firstTime("a", "3"));  // "1" is forgotten now
  EXPECT_TRUE(f.firstTime("a", "1"));
  EXPECT_FALSE(f.firstTime("a", "3"));
  // Sender and id are kept apart: "ab"+"c" is not "a"+"bc".
  EXPECT_TRUE(f.firstTime("ab", "c"));
  EXPECT_TRUE(f.firstTime("a", "bc"));
}

TEST_F(ServerConnectionTest, DeliversAPostInPathOrAbsoluteForm) {
  for (const char* target : {"/acc", "http://here:7788/acc", "HTTP://here/acc?via=proxy"}) {
    SCOPED_TRACE(target);
    const std::string out = exchange(request(inform(target), {aid("bob@here")}, target));
    EXPECT_THAT(statuses(out), ElementsAre(200));
    EXPECT_THAT(out, HasSubstr("Content-Length: 0\r\n"));
    ASSERT_FALSE(bob->got.empty());
    EXPECT_EQ(bob->got.back().getContent(), target);
  }
  EXPECT_EQ(bob->got.size(), 3u);
}

TEST_F(ServerConnectionTest, OnceThePlatformStopsRequestsAreRefusedAndNothingIsDelivered) {
  mp.platform.stop();
  const std::string out = exchange(request(inform("late")));
  EXPECT_THAT(statuses(out), ElementsAre(503));
  EXPECT_THAT(out, HasSubstr("platform stopping"));
  EXPECT_TRUE(bob->got.empty());
}

TEST_F(ServerConnectionTest, DeliversToIntendedReceiversOverTo) {
  const ACLMessage m = inform("for alice");
  const std::string acl = acl::encode(m);
  auto env = envelopeFor({aid("bob@here")}, acl);
  env.intendedReceiver = {aid("alice@here")};
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  EXPECT_THAT(statuses(exchange(post("/acc", body.contentType, body.body))), ElementsAre(200));
  EXPECT_TRUE(bob->got.empty());
  ASSERT_EQ(alice->got.size(), 1u);
  EXPECT_EQ(alice->got[0].getContent(), "for alice");
}

TEST_F(ServerConnectionTest, GivesTheSenderTheEnvelopesAddressWhenItHasNone) {
  exchange(request(inform("reply to me")));
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_THAT(bob->got[0].getSender().getAddressesArray(), ElementsAre("http://a.example/acc"));
}

TEST_F(ServerConnectionTest, UnknownReceiversGetTheSenderAFailureAndTheRestTheirMessage) {
  const std::string out =
      exchange(request(inform("x"), {aid("ghost@here"), aid("bob@here"), aid("bob@elsewhere")}));
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_EQ(bob->got.size(), 1u);
  // Both failures go back to the sender, carol, on her platform.
  const auto notices = transport->taken();
  ASSERT_EQ(notices.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& n : notices) {
    EXPECT_EQ(n.getPerformative(), ACLMessage::FAILURE);
    EXPECT_EQ(n.getReceivers().front().getName(), "carol@away");
    contents.push_back(n.getContent());
  }
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(
                            HasSubstr("no such agent: ghost"),
                            HasSubstr("unknown platform elsewhere: this is here")));
}

TEST_F(ServerConnectionTest, AFullQueueGetsTheSenderAFailure) {
  runtime::PlatformOptions o;
  o.name = "here";
  o.threads = 1;
  o.mailboxLimit = 2;
  o.diagnostics = [](std::string_view) {};
  auto clock = std::make_shared<runtime::ManualClock>(0);
  runtime::Platform tight(o, clock, std::make_shared<runtime::MemoryTraceSink>());
  auto notices = std::make_shared<RecordingTransport>();
  tight.setTransport(notices);
  // Bob takes nothing from his queue.
  struct Idle final : core::Agent {};
  tight.addAgent("bob", std::make_unique<Idle>());
  tight.startAgents();
  tight.runUntil(1, *clock);
  ServerConnection c(tight.transportHost(), {}, "peer");
  std::string out;
  c.receive(request(inform("one")) + request(inform("two")) + request(inform("one too many")), out);
  tight.runUntil(2, *clock);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  const auto sent = notices->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getReceivers().front().getName(), "carol@away");
  EXPECT_THAT(sent[0].getContent(), HasSubstr("queue full: bob has 2 messages waiting"));
}

}  // namespace
}  // namespace vemo::transport::http
