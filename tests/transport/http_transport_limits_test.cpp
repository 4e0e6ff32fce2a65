// What the HTTP transport's sending side refuses and how long it tries:
// only allowed networks, bounds on destinations, connections and bytes in
// all, one failure notice per message, a delivery window for hosts not up
// yet, and the ids that let a receiver drop a message sent twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "transport/HttpPeers.h"

namespace vemo::transport::http {
namespace {

using namespace test;

// Answers every request on every connection, so a connection to such a peer falls idle again after
// each message.
FakePeer::Script always200() {
  return [](int, int) { return FakePeer::answer(200, "OK", ""); };
}
// An empty optional means no reply: the request is still recorded by the peer, but its connection
// stays busy and its message stays waiting.
FakePeer::Script never() {
  return [](int, int) { return std::optional<FakePeer::Reply>(); };
}

TEST(HttpTransportLimits, ItTalksOnlyToTheAllowedNetworksAndSaysSoAtStart) {
  FakePeer peer(always200());
  HttpTransport::Options o;
  o.allow = {"192.0.2.0/24"};
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  EXPECT_THAT(a.diagnostics->lines(),
              Contains("exchanging messages only with peers in 192.0.2.0/24"));
  a.platform->deliver(message(a.aid("alice"), {remote("x@pb", {peer.url()})}, "hi"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getContent(),
              HasSubstr("127.0.0.1 is 127.0.0.1, outside the allowed networks (192.0.2.0/24)"));
  EXPECT_TRUE(peer.requests().empty());
  // Stronger than the check for requests: the address is judged before any connection is opened.
  EXPECT_EQ(peer.connections(), 0);
}

// All three receivers are on platform pd but only x carries an address. The failure still comes
// back as one notice with the three names in a single set.
TEST(HttpTransportLimits, OneFailureNoticePerMessageNamesEveryReceiver) {
  const DeadPort deadPort;
  const std::string dead = deadPort.url();
  Node a;
  Inbox& alice = a.recorder("alice");
  a.start();
  a.platform->deliver(message(a.aid("alice"),
                              {remote("x@pd", {dead}), remote("y@pd", {}), remote("z@pd", {})},
                              "to three"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getContent(),
              AllOf(HasSubstr("(set (agent-identifier :name x@pd) (agent-identifier :name y@pd) "
                              "(agent-identifier :name z@pd))"),
                    HasSubstr("connection refused")));
  // No second notice follows.
  a.platform->deliver(message(a.aid("alice"), {a.aid("alice")}, "marker"));
  // A second notice would arrive ahead of the marker or push the count past two, so finding the
  // marker in second place shows that there was just one.
  const auto after = alice.waitFor(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].getContent(), "marker");
}

// The peer never answers, so the messages for "?0" and "?1" keep both destinations occupied and
// the third, x@p2, finds no room.
TEST(HttpTransportLimits, PastTheBoundOnDestinationsMessagesFailAtOnceSayingSo) {
  FakePeer silent(never());
  HttpTransport::Options o;
  o.maxDestinations = 2;
  // Long enough that no waiting request times out during the test; otherwise the first notice
  // could be a timeout and not the refusal that is looked for.
  o.requestTimeoutMillis = 60'000;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  // Each query string makes another destination.
  for (int i = 0; i < 3; ++i) {
    a.platform->deliver(message(
        a.aid("alice"),
        {remote("x@p" + std::to_string(i), {silent.url() + "?" + std::to_string(i)})}, "m"));
  }
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getContent(),
              HasSubstr("too many destinations: messages wait for 2 other platforms (at most 2)"));
  EXPECT_THAT(got[0].getContent(), HasSubstr("x@p2"));
}

TEST(HttpTransportLimits, PastTheBoundOnQueuedBytesMessagesFailAtOnceSayingSo) {
  FakePeer silent(never());
  HttpTransport::Options o;
  // The bound counts more than the 2000 characters of content. For two to fit and three not, each
  // message must take over 2333 and at most 3500 bytes.
  o.maxQueuedBytes = 7000;  // two of these messages, not three
  o.requestTimeoutMillis = 60'000;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@silent", {silent.url()});
  for (int i = 0; i < 4; ++i) {
    a.platform->deliver(
        message(a.aid("alice"), {x}, std::string(2000, static_cast<char>('a' + i))));
  }
  // The two refused come back before a message sent after them.
  a.platform->deliver(message(a.aid("alice"), {a.aid("alice")}, "marker"));
  // Of the four messages two are held without an answer, so alice gets two refusals and then her
  // own marker.
  const auto got = alice.waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(got[i].getContent(), HasSubstr("too much waiting to be sent"));
    EXPECT_THAT(got[i].getContent(), HasSubstr("(at most 7000)"));
  }
  EXPECT_EQ(got[2].getContent(), "marker");
}

// The steps depend on each other: every send is followed by a wait that fixes whether its
// connection is idle or busy before the next peer is tried.
TEST(HttpTransportLimits, PastTheBoundOnConnectionsTheLeastRecentlyUsedIdleOneCloses) {
  FakePeer first(always200());
  FakePeer second(always200());
  FakePeer third(never());
  FakePeer fourth(always200());
  FakePeer fifth(never());
  FakePeer sixth(always200());
  HttpTransport::Options o;
  o.maxOutgoingConnections = 2;
  o.requestTimeoutMillis = 60'000;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  auto send = [&](const FakePeer& to, const std::string& name) {
    a.platform->deliver(message(a.aid("alice"), {remote("x@" + name, {to.url()})}, name));
  };
  // Counts deliveries in total, not per peer. The silent peers never add to it, which is why the
  // fourth peer's message is number 3.
  auto delivered = [&](std::uint64_t n) {
    return eventually([&] { return a.transport->stats().delivered == n; });
  };
  send(first, "first");
  // Waiting here makes the first connection idle and older in use than the second. Without it the
  // order in which they give way would not be settled.
  ASSERT_TRUE(delivered(1));
  send(second, "second");
  ASSERT_TRUE(delivered(2));
  // Both idle: the one used longest ago makes room.
  send(third, "third");
  // The request has arrived and will get no answer, so from here on this connection counts as
  // busy.
  ASSERT_TRUE(eventually([&] { return third.requests().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return first.closedConnections() == 1; }));
  EXPECT_EQ(second.closedConnections(), 0);
  // `third` is busy; `second` is idle and makes room.
  send(fourth, "fourth");
  ASSERT_TRUE(delivered(3));
  EXPECT_TRUE(eventually([&] { return second.closedConnections() == 1; }));
  send(fifth, "fifth");
  // Now the third and fifth peers hold both allowed connections with unanswered requests, and no
  // idle one is left to close.
  ASSERT_TRUE(eventually([&] { return fifth.requests().size() == 1; }));
  // Both busy: the next fails at once, naming the bound.
  send(sixth, "sixth");
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(
      got[0].getContent(),
      AllOf(HasSubstr("x@sixth"),
            HasSubstr("too many connections: 2 outgoing connections are busy (at most 2)")));
  // The refusal comes before any attempt to connect.
  EXPECT_EQ(sixth.connections(), 0);
}

TEST(HttpTransportLimits, WithADeliveryTimeoutAMessageWaitsForAHostNotUpYet) {
  // Holds a port on which connections are refused, until `release` frees it for a real listener.
  DeadPort notUpYet;
  const std::uint16_t port = notUpYet.port();
  HttpTransport::Options o;
  o.deliveryTimeoutMillis = 30'000;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@later", {fmt::format("http://127.0.0.1:{}/acc", port)});
  a.platform->deliver(message(a.aid("alice"), {x}, "early"));
  // Refused, and tried again after a pause.
  ASSERT_TRUE(eventually([&] { return a.transport->stats().connectFailures >= 2; }));
  EXPECT_EQ(alice.size(), 0u);
  // The port has to be given up before the peer can listen on the same number, which the
  // receiver's address already names.
  notUpYet.release();
  FakePeer later(always200(), port);
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 1; }));
  // The failed attempts left nothing behind: the message reaches the host once.
  ASSERT_EQ(later.requests().size(), 1u);
  EXPECT_THAT(later.requests()[0], HasSubstr("early"));
  EXPECT_EQ(alice.size(), 0u);
}

// Five messages meet a queue of 3. Two fail at once as the queue is full, and the other three are
// held and fail together with the last connection error once 500 ms are over.
TEST(HttpTransportLimits, HeldMessagesFailBackWhenTheirTimeIsUpAndPastTheQueueBoundAtOnce) {
  const DeadPort deadPort;
  const std::string dead = deadPort.url();
  HttpTransport::Options o;
  o.deliveryTimeoutMillis = 500;
  o.queueLimit = 3;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();
  const AID x = remote("x@dead", {dead});
  for (int i = 0; i < 5; ++i) a.platform->deliver(message(a.aid("alice"), {x}, std::to_string(i)));
  const auto early = alice.waitFor(2);
  ASSERT_EQ(early.size(), 2u);
  for (const auto& m : early) EXPECT_THAT(m.getContent(), HasSubstr("queue full: 3 messages"));
  const auto all = alice.waitFor(5);
  ASSERT_EQ(all.size(), 5u);
  // The first two entries are the queue-full notices checked above, so the timed-out ones start at
  // index 2.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_THAT(all[i].getContent(),
                AllOf(HasSubstr("connection refused"), HasSubstr("gave up after 500 ms of tries")));
  }
  EXPECT_GE(a.transport->stats().connectAttempts, 2u);
}

TEST(HttpTransportLimits, TheRetryOnAReusedConnectionSendsTheSameIdAgain) {
  // The first connection answers once, then takes the next request and
  // closes without answering it.
  FakePeer peer([](int connection, int request) {
    // Both numbers count from 0, so this is the second request on the first connection. The reply
    // is empty and its flag closes the connection.
    if (connection == 0 && request == 1) return std::optional(FakePeer::Reply{"", true});
    return std::optional(FakePeer::answer(200, "OK", ""));
  });
  Node a;
  a.recorder("alice");
  a.start();
  const AID x = remote("x@pb", {peer.url()});
  a.platform->deliver(message(a.aid("alice"), {x}, "one"));
  // The first message must be answered before the second is sent, so that the second goes out on a
  // connection already used.
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 1; }));
  a.platform->deliver(message(a.aid("alice"), {x}, "two"));
  ASSERT_TRUE(eventually([&] { return a.transport->stats().delivered == 2; }));
  EXPECT_EQ(a.transport->stats().retried, 1u);
  const auto requests = peer.requests();
  // One request for "one" and two for "two": the unanswered try and its repeat on a new
  // connection.
  ASSERT_EQ(requests.size(), 3u);
  static const std::regex idPattern("<received-id value=\"([^\"]+)\"");
  std::vector<std::string> ids;
  for (const auto& r : requests) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, idPattern)) << r;
    ids.push_back(m[1]);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);  // "two", sent once more
  EXPECT_THAT(requests[2], HasSubstr(fmt::format("<received-by value=\"{}\"", a.url())));
}

TEST(HttpTransportLimits, AReceiverDropsAMessageItHasTakenBefore) {
  Node b;
  Inbox& bob = b.recorder("bob");
  b.start();
  const AID to = b.aid("bob");
  // A POST of `content` whose sender's stamp carries `id`.
  auto post = [&](const std::string& content, const std::string& id) {
    envelope::Envelope env;
    env.to = {to};
    // The stamp is the same for every post except for the id, which leaves the id as the only
    // thing in it that can mark a repeat.
    env.received = {{"http://a.example/acc", "", "20261224T120000000Z", id, ""}};
    ACLMessage m(ACLMessage::INFORM);
    m.setSender(remote("raw@elsewhere", {}));
    m.addReceiver(to);
    m.setContent(content);
    const auto body = multipart::encodeMessage(envelope::encode(env), acl::encode(m));
    return fmt::format(
        "POST /acc HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
        body.contentType, body.body.size(), body.body);
  };
  RawClient client(b.url());
  ASSERT_TRUE(client.connected());
  // The second post repeats id-7 with different content, so a drop must be decided by the id and
  // not by comparing texts.
  for (const auto& [content, id] : std::vector<std::pair<std::string, std::string>>{
           {"once", "id-7"}, {"once again", "id-7"}, {"marker", "id-8"}}) {
    client.send(post(content, id));
    // The repeat is answered 200 like the others; its sender learns nothing of the drop and has no
    // reason to send again.
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK");
  }
  // The marker is posted last on the same connection. Its arrival directly after "once" shows that
  // "once again" was dropped and not merely late.
  const auto got = bob.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].getContent(), "once");
  EXPECT_EQ(got[1].getContent(), "marker");
  EXPECT_EQ(b.transport->stats().repeatsDropped, 1u);
}

}  // namespace
}  // namespace vemo::transport::http
