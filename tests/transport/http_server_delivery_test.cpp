// The receiving side's request handling, fed bytes directly (no sockets):
// what reaches the platform's agents, messages sent again, and refusals
// once the platform stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "transport/ServerConnectionFixture.h"

namespace vemo::transport::http {
namespace {

using namespace serverside;

// The receivers' full names.
std::vector<std::string> names(const std::vector<AID>& aids) {
  std::vector<std::string> out;
  for (const auto& a : aids) out.push_back(a.getName());
  return out;
}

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
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200, 200, 200, 200));
  std::vector<std::string> contents;
  for (const auto& m : deliveredTo("bob@here")) contents.push_back(m.getContent());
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

// Against a plain model (the last `capacity` keys, in order): many keys from
// a small set, so that the table's probe runs collide, wrap around its end
// and lose entries from their middle as the ring moves on.
TEST(RepeatFilter, AgreesWithTheLastIdsKeptInOrder) {
  for (const std::size_t capacity : {1u, 3u, 8u, 100u}) {
    SCOPED_TRACE(capacity);
    RepeatFilter f(capacity);
    std::deque<std::string> kept;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(capacity) * 3);
    for (int i = 0; i < 20000; ++i) {
      const std::string sender = i % 2 == 0 ? "http://a/acc" : "http://b/acc";
      const std::string id = std::to_string(pick(random));
      const std::string key = sender + " " + id;
      const bool seen = std::find(kept.begin(), kept.end(), key) != kept.end();
      ASSERT_EQ(f.firstTime(sender, id), !seen) << "step " << i << ": " << key;
      if (seen) continue;
      kept.push_back(key);
      if (kept.size() > capacity) kept.pop_front();
    }
  }
}

TEST_F(ServerConnectionTest, DeliversAPostInPathOrAbsoluteForm) {
  for (const char* target : {"/acc", "http://here:7788/acc", "HTTP://here/acc?via=proxy"}) {
    SCOPED_TRACE(target);
    const std::string out = exchange(request(inform(target), {aid("bob@here")}, target));
    EXPECT_THAT(statuses(out), ElementsAre(200));
    EXPECT_THAT(out, HasSubstr("Content-Length: 0\r\n"));
    const auto got = deliveredTo("bob@here");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().getContent(), target);
  }
  EXPECT_EQ(deliveredTo("bob@here").size(), 3u);
}

TEST_F(ServerConnectionTest, OnceThePlatformStopsRequestsAreRefusedAndNothingIsDelivered) {
  host.stopAccepting();
  const std::string out = exchange(request(inform("late")));
  EXPECT_THAT(statuses(out), ElementsAre(503));
  EXPECT_THAT(out, HasSubstr("platform stopping"));
  EXPECT_TRUE(host.inbound().empty());
}

TEST_F(ServerConnectionTest, DeliversToIntendedReceiversOverTo) {
  const ACLMessage m = inform("for alice");
  const std::string acl = acl::encode(m);
  auto env = envelopeFor({aid("bob@here")}, acl);
  env.intendedReceiver = {aid("alice@here")};
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  EXPECT_THAT(statuses(exchange(post("/acc", body.contentType, body.body))), ElementsAre(200));
  const auto in = host.inbound();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_THAT(names(in[0].receivers), ElementsAre("alice@here"));
  EXPECT_EQ(in[0].message.getContent(), "for alice");
}

TEST_F(ServerConnectionTest, GivesTheSenderTheEnvelopesAddressWhenItHasNone) {
  exchange(request(inform("reply to me")));
  const auto got = deliveredTo("bob@here");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getSender().getAddressesArray(), ElementsAre("http://a.example/acc"));
}

// Which receivers the platform can reach is its own affair (unknown agents,
// other platforms and full queues fail back there): the server hands every
// receiver the envelope names to it, in order, once, and answers 200.
TEST_F(ServerConnectionTest, HandsThePlatformEveryReceiverTheEnvelopeNames) {
  const std::string out =
      exchange(request(inform("x"), {aid("ghost@here"), aid("bob@here"), aid("bob@elsewhere")}));
  EXPECT_THAT(statuses(out), ElementsAre(200));
  const auto in = host.inbound();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_THAT(names(in[0].receivers), ElementsAre("ghost@here", "bob@here", "bob@elsewhere"));
  EXPECT_EQ(in[0].message.getSender().getName(), "carol@away");
  EXPECT_TRUE(host.failures().empty());
}

// Read with delivery held back (as the socket side does, to hand over a
// whole round of reads at once), the messages reach the platform only at
// deliverTaken, all of them and in order, the answers already written.
TEST_F(ServerConnectionTest, MessagesHeldBackGoToThePlatformTogetherInOrder) {
  auto c = connection();
  std::string out;
  c.receive(request(inform("one")) + request(inform("two")), out, false);
  c.receive(request(inform("three")), out, false);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  EXPECT_TRUE(c.hasTaken());
  EXPECT_TRUE(host.inbound().empty());
  c.deliverTaken();
  EXPECT_FALSE(c.hasTaken());
  std::vector<std::string> contents;
  for (const auto& m : deliveredTo("bob@here")) contents.push_back(m.getContent());
  EXPECT_THAT(contents, ElementsAre("one", "two", "three"));
  c.deliverTaken();  // nothing twice
  EXPECT_EQ(host.inbound().size(), 3u);
}

}  // namespace
}  // namespace vemo::transport::http
