// The HTTP transport between two platforms in this process over loopback
// sockets, and against a scripted server for what a real platform would not
// do: delivery, failures and their reasons, fail-fast, queue bounds, the
// retry on a reused connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/RecordingTransportHost.h"
#include "transport/HttpPeers.h"

namespace vemo::transport::http {
namespace {

using namespace test;

// ---- Between two platforms ------------------------------------------------------------

TEST(HttpTransport, AMessageAndItsReplyCrossBetweenPlatforms) {
  AliceAndBob two;
  auto& [a, b, alice, bob] = two;
  EXPECT_THAT(a.url(), StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(a.platform->getName(), a.url().substr(7, a.url().size() - 11) + "/VEMO");
  EXPECT_NE(a.platform->getName(), b.platform->getName());

  auto m = message(a.aid("alice"), {b.aid("bob")}, "ping", ACLMessage::QUERY_REF);
  m->setConversationId("c-1");
  m->setReplyWith("r-1");
  m->addUserDefinedParameter("X-trace", "t9");
  a.platform->deliver(std::move(m));
  const auto atBob = bob.waitFor(1);
  ASSERT_EQ(atBob.size(), 1u);
  const ACLMessage& got = atBob[0];
  EXPECT_EQ(got.getPerformative(), ACLMessage::QUERY_REF);
  EXPECT_EQ(got.getContent(), "ping");
  EXPECT_EQ(got.getSender(), a.aid("alice"));
  EXPECT_EQ(got.getConversationId(), "c-1");
  ASSERT_NE(got.getUserDefinedParameter("X-trace"), nullptr);
  EXPECT_EQ(*got.getUserDefinedParameter("X-trace"), "t9");

  // Performative, sender and content are set by hand below. Receiver and in-reply-to are not, so
  // the way back to alice and the "r-1" checked at the end rest on what createReply takes from the
  // message as it arrived.
  ACLMessage reply = got.createReply();
  reply.setPerformative(ACLMessage::INFORM);
  reply.setSender(b.aid("bob"));
  reply.setContent("pong");
  b.platform->deliver(std::make_unique<ACLMessage>(reply));
  const auto atAlice = alice.waitFor(1);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_EQ(atAlice[0].getContent(), "pong");
  EXPECT_EQ(atAlice[0].getInReplyTo(), "r-1");
  // The ping counts as delivered at a and as accepted at b. The pong goes the other way and must
  // not show in either number.
  EXPECT_EQ(a.transport->stats().delivered, 1u);
  EXPECT_EQ(b.transport->stats().requestsAccepted, 1u);
}

TEST(HttpTransport, AStopSendsWhatIsQueuedBeforeTheTransportStops) {
  AliceAndBob two;
  auto& [a, b, alice, bob] = two;
  constexpr std::size_t kCount = 300;
  for (std::size_t i = 0; i < kCount; ++i)
    a.platform->deliver(message(a.aid("alice"), {b.aid("bob")}, std::to_string(i)));
  // Called straight after the loop, so part of the 300 can still be queued. Stopping the platform
  // lets that queue drain; stopping the transport by itself fails what is unanswered, as the test
  // of the queue bound shows.
  a.platform->stop();
  EXPECT_EQ(a.transport->stats().failed, 0u);
  EXPECT_EQ(bob.waitFor(kCount).size(), kCount);
}

TEST(HttpTransport, ContentThatIsNotAsciiCrossesUnchanged) {
  AliceAndBob two;
  auto& [a, b, alice, bob] = two;
  std::string everyByte;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  // The text with a NUL needs its length of 10 spelled out, as a string made from the bare literal
  // would end after "nul". The empty and the bracketed text must pass as content, not as a missing
  // content or as message syntax.
  const std::vector<std::string> contents = {
      "grüße, naïve café",
      "日本語のテキスト",
      "emoji \xF0\x9F\x8E\x89 and \"quotes\" and \\ backslash",
      everyByte,
      std::string("nul\0inside", 10),
      "\xC3\x28 invalid UTF-8 \xFF\xFE",
      "",
      "(looks like (an expression))",
  };
  for (const auto& c : contents) {
    auto m = message(a.aid("alice"), {b.aid("bob")}, c);
    m->setConversationId("gespräch-1");
    m->addUserDefinedParameter("X-note", "ünïcödé");
    a.platform->deliver(std::move(m));
  }
  const auto got = bob.waitFor(contents.size());
  ASSERT_EQ(got.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].getContent(), contents[i]);
    // This matters for the empty string: it must arrive as content that is empty, and comparing
    // the text alone need not tell that from a message without content.
    EXPECT_TRUE(got[i].hasContent());
    EXPECT_EQ(got[i].getConversationId(), "gespräch-1");
    ASSERT_NE(got[i].getUserDefinedParameter("X-note"), nullptr);
    EXPECT_EQ(*got[i].getUserDefinedParameter("X-note"), "ünïcödé");
  }
}

TEST(HttpTransport, MessagesReachADestinationInTheOrderSent) {
  AliceAndBob two;
  auto& [a, b, alice, bob] = two;
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i)
    a.platform->deliver(message(a.aid("alice"), {b.aid("bob")}, std::to_string(i)));
  const auto got = bob.waitFor(kCount);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(got[static_cast<std::size_t>(i)].getContent(), std::to_string(i));
  EXPECT_EQ(a.transport->stats().connectAttempts, 1u);
}

TEST(HttpTransport, WhatGoesOnTheWire) {
  // The script gets the number of the connection and of the request on it, both counted from 0,
  // and returns the answer. An empty optional, as in later tests, means that no answer is sent.
  FakePeer peer([](int, int) { return FakePeer::answer(200, "OK", ""); });
  Node a;
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID bob = remote("bob@pb", {peer.url()});
  const AID carol = remote("carol@pb", {peer.url()});
  a.platform->deliver(message(a.aid("alice"), {bob, carol}, "grüße"));
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 1; }));
  const auto requests = peer.requests();
  // One request for both receivers on the one platform.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_THAT(r, StartsWith("POST /acc HTTP/1.1\r\n"));
  EXPECT_THAT(
      r, HasSubstr(fmt::format("\r\nHost: {}\r\n", peer.url().substr(7, peer.url().size() - 11))));
  EXPECT_THAT(r, HasSubstr("\r\nCache-Control: no-cache\r\n"));
  EXPECT_THAT(r, HasSubstr("\r\nMime-Version: 1.0\r\n"));
  const auto headEnd = r.find("\r\n\r\n");
  const std::string head = r.substr(0, headEnd);
  const std::string body = r.substr(headEnd + 4);
  EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}", body.size())));
  const auto ctAt = head.find("Content-Type: ");
  ASSERT_NE(ctAt, std::string::npos);
  // 14 is the length of "Content-Type: ". If this header is the last one, no line end follows it
  // in head and find gives npos; the length is then huge, and substr cuts it to the end of head.
  const std::string contentType = head.substr(ctAt + 14, head.find("\r\n", ctAt) - ctAt - 14);
  EXPECT_THAT(contentType, StartsWith("multipart/mixed"));
  // Each part names its charset.
  EXPECT_THAT(body, HasSubstr("Content-Type: application/xml; charset=UTF-8\r\n"));
  EXPECT_THAT(body, HasSubstr("Content-Type: application/text; charset=UTF-8\r\n"));

  // The parts are views into body, so body has to stay alive and unchanged while they are used.
  const auto parts = multipart::decodeMessage(contentType, body);
  const auto env = envelope::parse(parts.envelope);
  ASSERT_EQ(env.to.size(), 2u);
  EXPECT_EQ(env.to[0].getName(), "bob@pb");
  EXPECT_EQ(env.to[1].getName(), "carol@pb");
  ASSERT_EQ(env.intendedReceiver.size(), 2u);
  ASSERT_TRUE(env.from.has_value());
  EXPECT_EQ(env.from->getName(), a.aid("alice").getName());
  EXPECT_EQ(env.aclRepresentation, "fipa.acl.rep.string.std");
  // Bytes, not characters: "grüße" is 7 bytes.
  EXPECT_EQ(env.payloadLength, parts.payload.size());
  EXPECT_EQ(env.date.size(), 19u);
  const ACLMessage sent = acl::parse(parts.payload);
  EXPECT_EQ(sent.getContent(), "grüße");
  EXPECT_EQ(alice.size(), 0u);
}

// ---- Failures back to the sender ------------------------------------------------------

TEST(HttpTransport, AnUnknownAgentOnTheOtherPlatformFailsBackOverHttp) {
  AliceAndBob two;
  auto& [a, b, alice, bob] = two;
  // Both receivers are on b, and the failure for ghost must not keep the message from bob, which
  // the last line checks.
  a.platform->deliver(message(a.aid("alice"), {b.aid("ghost"), b.aid("bob")}, "boo"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getPerformative(), ACLMessage::FAILURE);
  // The notice comes from the ams of b, not of a: the message was handed over, the failure arose
  // on the far side, and it travelled back as a message of its own.
  EXPECT_EQ(got[0].getSender().getName(), "ams@" + b.platform->getName());
  EXPECT_THAT(got[0].getContent(), AllOf(HasSubstr("no such agent: ghost"), HasSubstr("ghost@")));
  EXPECT_EQ(bob.waitFor(1).size(), 1u);
}

TEST(HttpTransport, WhatCannotBeDeliveredComesBackWithItsReason) {
  // The body has two lines, and the reason expected below quotes the first. Where there is no
  // body, as from busy, the status text takes its place: "HTTP 503: Service Unavailable".
  FakePeer refuses400(
      [](int, int) { return FakePeer::answer(400, "Bad Request", "broken envelope\nmore"); });
  FakePeer busy([](int, int) { return FakePeer::answer(503, "Service Unavailable", ""); });
  FakePeer silent([](int, int) { return std::optional<FakePeer::Reply>(); });
  const DeadPort deadPort;
  const std::string dead = deadPort.url();
  HttpTransport::Options o;
  // Kept short because the case with the silent peer waits it out. The number also appears in that
  // case's reason.
  o.requestTimeoutMillis = 300;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();

  struct Case {
    const char* name;
    std::vector<AID> receivers;
    std::string reason;
  };
  // In the second case x has two addresses and y has none, yet both are on dead2, so one notice
  // names both and its reason lists the two attempts joined by "; ". An https address is present
  // but not usable, hence a different reason from that for an empty list.
  const std::vector<Case> cases = {
      {"refused",
       {remote("x@dead", {dead})},
       fmt::format("platform unreachable: connection refused ({})", dead)},
      {"every address refused, both receivers in one notice",
       {remote("x@dead2", {dead, dead + "/2"}), remote("y@dead2", {})},
       fmt::format("platform unreachable: connection refused ({}); connection refused ({}/2)", dead,
                   dead)},
      {"answered 400", {remote("x@p400", {refuses400.url()})}, "HTTP 400: broken envelope"},
      {"answered 503 without body",
       {remote("x@p503", {busy.url()})},
       "HTTP 503: Service Unavailable"},
      {"no answer",
       {remote("x@silent", {silent.url()})},
       fmt::format("timeout after 300 ms ({})", silent.url())},
      {"no address", {remote("x@nowhere", {})}, "no address for platform nowhere"},
      {"no usable address",
       {remote("x@tls", {"https://127.0.0.1:1/acc"})},
       "no usable address for platform tls"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.platform->deliver(message(a.aid("alice"), c.receivers, c.name));
    // The inbox keeps the notices of earlier cases, so the count to wait for grows by one per
    // case, and back() is the notice for this one.
    const auto got = alice.waitFor(++expected);
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.back().getPerformative(), ACLMessage::FAILURE);
    EXPECT_THAT(got.back().getContent(), HasSubstr(c.reason));
    for (const auto& r : c.receivers) EXPECT_THAT(got.back().getContent(), HasSubstr(r.getName()));
  }
  EXPECT_EQ(alice.size(), expected);
}

TEST(HttpTransport, ADestinationThatRefusesFailsFastForAWhile) {
  const DeadPort deadPort;
  const std::string dead = deadPort.url();
  HttpTransport::Options o;
  o.failFastMillis = 1000;
  // Time moves by advance() here, so the 1000 ms cannot run out during the 2000 sends, however
  // slow the machine. The node then has to be driven by step(), which is why stepA is handed to
  // eventually.
  Node a(o, /*manualClock=*/true);
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@dead", {dead});
  auto stepA = [&] { a.step(); };

  a.platform->deliver(message(a.aid("alice"), {x}, "first"));
  ASSERT_TRUE(eventually([&] { return alice.size() == 1; }, stepA));
  EXPECT_EQ(a.transport->stats().connectAttempts, 1u);

  // While it is down, messages fail at once without a connection attempt.
  constexpr std::size_t kMany = 2000;
  for (std::size_t i = 0; i < kMany; ++i) a.platform->deliver(message(a.aid("alice"), {x}, "more"));
  ASSERT_TRUE(eventually([&] { return alice.size() == 1 + kMany; }, stepA));
  auto stats = a.transport->stats();
  EXPECT_EQ(stats.connectAttempts, 1u);
  EXPECT_EQ(stats.failedFast, kMany);
  EXPECT_THAT(alice.all().back().getContent(), HasSubstr("connection refused"));

  // Once the while is over, it is tried again.
  a.manual->advance(1001);
  a.platform->deliver(message(a.aid("alice"), {x}, "later"));
  ASSERT_TRUE(eventually([&] { return alice.size() == 2 + kMany; }, stepA));
  stats = a.transport->stats();
  EXPECT_EQ(stats.connectAttempts, 2u);
  // The first, the 2000 in between and the last make 2002: fast failures count as failed too,
  // besides their own counter.
  EXPECT_EQ(stats.failed, 2 + kMany);
}

TEST(HttpTransport, AnnouncesEachMessageItPassesToItsThreadAndNoneItFailsAtOnce) {
  // The platform hands on the sending thread's trace lines when told, so
  // that they come before those of whatever the message's answer causes.
  const DeadPort deadPort;
  HttpTransport::Options o;
  o.failFastMillis = 1000;
  testing::RecordingTransportHost host("here");  // its clock stands still
  HttpTransport transport(o);
  transport.start(host);
  const AID alice("alice@here", true);
  const AID x = remote("x@dead", {deadPort.url()});
  transport.send(message(alice, {x}, "first"), {x}, "dead");
  // Read without waiting, so the announcement has to be made on the calling thread before send
  // returns.
  EXPECT_EQ(host.handOffs(), 1u);
  // Refused on the transport's thread, after the announcement.
  ASSERT_TRUE(eventually([&] { return host.failures().size() == 1; }));
  EXPECT_EQ(host.failures()[0].handOffsBefore, 1u);
  // Known to be down now: the next fails on this thread, unannounced.
  transport.send(message(alice, {x}, "second"), {x}, "dead");
  // No wait is needed here either: this failure is reported from inside send. The clock has not
  // moved, so the 1000 ms since the first refusal are not over.
  const auto failures = host.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].failed.getContent(), "second");
  EXPECT_EQ(host.handOffs(), 1u);
  EXPECT_EQ(transport.stats().failedFast, 1u);
  transport.stop();
}

TEST(HttpTransport, PastTheQueueBoundMessagesFailAtOnceAndStopFailsTheRest) {
  FakePeer silent([](int, int) { return std::optional<FakePeer::Reply>(); });
  HttpTransport::Options o;
  // Of the eight messages below, 0 to 4 are taken and 5 to 7 come back, hence three notices. A
  // message holds its place until it is answered, even once it is written, so the silent peer
  // keeps all five places occupied.
  o.queueLimit = 5;
  o.requestTimeoutMillis = 60'000;
  Node a(o, /*manualClock=*/true);
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@silent", {silent.url()});
  for (int i = 0; i < 8; ++i) a.platform->deliver(message(a.aid("alice"), {x}, std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return alice.size() == 3; }, [&] { a.step(); }));
  for (const auto& m : alice.all())
    EXPECT_THAT(m.getContent(), HasSubstr("queue full: 5 messages wait for"));
  // The five taken are written, unanswered.
  ASSERT_TRUE(eventually([&] { return silent.requests().size() == 5; }));

  // Just the transport stops. The platform stays up, so that step() can still bring the five
  // failures to alice, where they follow the three from before at places 3 to 7.
  a.transport->stop();
  a.step();
  const auto got = alice.all();
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 3; i < 8; ++i)
    EXPECT_THAT(got[i].getContent(), HasSubstr("platform stopping"));
  // And after stop, at once.
  a.platform->deliver(message(a.aid("alice"), {x}, "late"));
  a.step();
  ASSERT_EQ(alice.size(), 9u);
  EXPECT_THAT(alice.all().back().getContent(), HasSubstr("the transport is not running"));
}

TEST(HttpTransport, AReusedConnectionThePeerClosedIsRetriedOnceOnAFreshOne) {
  // The first connection answers once, then closes without saying so.
  FakePeer peer(
      [](int connection, int) { return FakePeer::answer(200, "OK", "", connection == 0); });
  Node a;
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@pb", {peer.url()});
  a.platform->deliver(message(a.aid("alice"), {x}, "one"));
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 1; }));
  // Sent after the first answer has been counted, so that it goes out on the used connection 0,
  // which the peer has closed. It is lost there and sent again on connection 1: one retry, two
  // connections, no failure.
  a.platform->deliver(message(a.aid("alice"), {x}, "two"));
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 2; }));
  const auto stats = a.transport->stats();
  EXPECT_EQ(stats.retried, 1u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(alice.size(), 0u);
}

TEST(HttpTransport, AFreshConnectionLostBeforeAnAnswerIsNotRetried) {
  FakePeer peer([](int, int) { return FakePeer::Reply{"", true}; });
  Node a;
  Inbox& alice = a.recorder("alice");
  a.start();
  a.platform->deliver(message(a.aid("alice"), {remote("x@pb", {peer.url()})}, "one"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getContent(), HasSubstr(fmt::format("connection lost before an answer")));
  // On a new connection the loss cannot be put down to a close while it lay idle. The peer may
  // have acted on the request, and sending it again could deliver it twice, so the sender gets a
  // failure instead.
  EXPECT_EQ(a.transport->stats().retried, 0u);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpTransport, AnAnswerThatClosesSendsTheRequestsBehindItAgain) {
  // Each connection takes one request and says it closes.
  FakePeer peer([](int, int request) {
    // Requests behind the first may already be written when the closing answer arrives. They stay
    // unanswered here and must go out again on the next connection, so four messages need four
    // connections, and the last one may be written four times without counting as failed.
    if (request > 0) return std::optional<FakePeer::Reply>();
    return std::optional(
        FakePeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true});
  });
  Node a;
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@pb", {peer.url()});
  for (int i = 0; i < 4; ++i) a.platform->deliver(message(a.aid("alice"), {x}, std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 4; }));
  EXPECT_EQ(a.transport->stats().failed, 0u);
  EXPECT_EQ(alice.size(), 0u);
  EXPECT_EQ(peer.connections(), 4);
}

// ---- Who may connect ---------------------------------------------------------------

}  // namespace
}  // namespace vemo::transport::http
