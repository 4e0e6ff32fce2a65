// The HTTP transport's receiving side over real sockets: admission of
// peers, answers on kept connections, and the read and idle timeouts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/HttpPeers.h"

namespace vemo::transport::http {
namespace {

using namespace test;

TEST(HttpTransport, PeersOutsideTheAllowedNetworksAreClosedAtAccept) {
  HttpTransport::Options only10;
  only10.allow = {"10.0.0.0/8"};
  Node a;
  Node b(only10);
  Inbox& alice = a.recorder("alice");
  Inbox& bob = b.recorder("bob");
  a.start();
  b.start();
  a.platform->deliver(message(a.aid("alice"), {b.aid("bob")}, "let me in"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].getContent(), HasSubstr("connection lost before an answer"));
  EXPECT_EQ(bob.size(), 0u);
  EXPECT_GE(b.transport->stats().connectionsRefused, 1u);
  EXPECT_THAT(
      b.diagnostics->lines(),
      Contains(AllOf(HasSubstr("refused a connection from 127.0.0.1:"), HasSubstr("10.0.0.0/8"))));
}

// Past the limit a newcomer takes the place of the connection idle longest;
// only when every open one is busy is it answered 503.
TEST(HttpTransport, PastTheConnectionLimitAnIdleConnectionGivesWayAndBusyOnesAnswer503) {
  HttpTransport::Options two;
  two.maxConnections = 2;
  two.maxConnectionsPerPeer = 0;
  Node b(two);
  Inbox& bob = b.recorder("bob");
  b.start();
  RawClient first(b.url());
  RawClient second(b.url());
  // One after the other, so that the first is idle longest: sent together,
  // the server may read them in either order.
  first.send(postFor(b.aid("bob"), "1"));
  EXPECT_EQ(statusLine(first.readAnswer()), "HTTP/1.1 200 OK");
  second.send(postFor(b.aid("bob"), "2"));
  EXPECT_EQ(statusLine(second.readAnswer()), "HTTP/1.1 200 OK");
  // Both idle: the third takes the first's place.
  RawClient third(b.url());
  third.send(postFor(b.aid("bob"), "3"));
  EXPECT_EQ(statusLine(third.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first.closedByServer());
  // Both open ones have a request under way: a fourth is turned away. (The
  // start of each comes in one write with a whole request, so it has been
  // read once that request's answer is back.)
  const std::string five = postFor(b.aid("bob"), "5");
  const std::string six = postFor(b.aid("bob"), "6");
  second.send(postFor(b.aid("bob"), "4") + five.substr(0, 40));
  third.send(postFor(b.aid("bob"), "4") + six.substr(0, 40));
  EXPECT_EQ(statusLine(second.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(third.readAnswer()), "HTTP/1.1 200 OK");
  RawClient fourth(b.url());
  ASSERT_TRUE(fourth.connected());
  const std::string busy = fourth.readAnswer();
  EXPECT_EQ(statusLine(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(busy, HasSubstr("\r\nDate: "));
  EXPECT_TRUE(fourth.closedByServer());
  // The busy ones finish their requests.
  second.send(five.substr(40));
  third.send(six.substr(40));
  EXPECT_EQ(statusLine(second.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(third.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(bob.waitFor(7).size(), 7u);
  EXPECT_THAT(b.diagnostics->lines(),
              Contains(HasSubstr("closed 1 idle connection(s) to make room for one from")));
}

TEST(HttpTransport, OnePeerAddressCannotTakeEverySlot) {
  HttpTransport::Options o;
  o.maxConnections = 8;
  o.maxConnectionsPerPeer = 2;
  Node b(o);
  Inbox& bob = b.recorder("bob");
  b.start();
  // Idle connections from one address, more than every slot: it keeps the
  // two newest, each newcomer closing its own oldest.
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (std::size_t i = 0; i < 10; ++i) crowd.push_back(std::make_unique<RawClient>(b.url()));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(crowd[i]->closedByServer()) << "connection " << i;
  // Another address gets in, and so does the crowd's newest.
  RawClient other(b.url(), "127.0.0.2");
  other.send(postFor(b.aid("bob"), "other"));
  EXPECT_EQ(statusLine(other.readAnswer()), "HTTP/1.1 200 OK");
  // The crowd's two busy, each with the start of a request behind a whole
  // one: one more from its address is turned away, while yet another
  // address still gets in.
  for (const std::size_t i : {std::size_t{8}, std::size_t{9}}) {
    crowd[i]->send(postFor(b.aid("bob"), "crowd") + "POST /acc HTTP/1.1\r\n");
    EXPECT_EQ(statusLine(crowd[i]->readAnswer()), "HTTP/1.1 200 OK");
  }
  RawClient extra(b.url());
  EXPECT_EQ(statusLine(extra.readAnswer()), "HTTP/1.1 503 Service Unavailable");
  RawClient third(b.url(), "127.0.0.3");
  third.send(postFor(b.aid("bob"), "third"));
  EXPECT_EQ(statusLine(third.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(bob.waitFor(4).size(), 4u);
  EXPECT_THAT(b.diagnostics->lines(),
              Contains(HasSubstr("2 connections from 127.0.0.1 are open and busy (at most 2 per "
                                 "peer)")));
}

// ---- Raw requests to a platform -----------------------------------------------------

class HttpServerOverSockets : public ::testing::Test {
 protected:
  static HttpTransport::Options options() {
    HttpTransport::Options o;
    o.maxHeaderBytes = 2048;
    o.maxBodyBytes = 64 * 1024;
    o.requestReadTimeoutMillis = 300;
    o.idleTimeoutMillis = 300;
    return o;
  }
  HttpServerOverSockets() : b(options()), bob(b.recorder("bob")) { b.start(); }

  Node b;
  Inbox& bob;
};

TEST_F(HttpServerOverSockets, TakesBothRequestLineFormsOnOneKeptConnection) {
  RawClient c(b.url());
  c.send(postFor(b.aid("bob"), "path form"));
  EXPECT_EQ(statusLine(c.readAnswer()), "HTTP/1.1 200 OK");
  c.send(postFor(b.aid("bob"), "absolute form", b.url()));
  EXPECT_EQ(statusLine(c.readAnswer()), "HTTP/1.1 200 OK");
  const auto got = bob.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].getContent(), "path form");
  EXPECT_EQ(got[1].getContent(), "absolute form");
}

TEST_F(HttpServerOverSockets, BadRequestsGetTheirErrorAndChangeNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const std::string big(128 * 1024, 'x');
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad multipart",
       "POST /acc HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=B\r\nContent-Length: "
       "5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"oversized body",
       fmt::format(
           "POST /acc HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=B\r\nContent-Length: "
           "{}\r\n\r\n{}",
           big.size(), big),
       "HTTP/1.1 413 Payload Too Large"},
      {"oversized header",
       fmt::format("POST /acc HTTP/1.1\r\nX-Pad: {}\r\n\r\n", std::string(4096, 'p')),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"other path", postFor(b.aid("bob"), "no", "/elsewhere"), "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(b.url());
    client.send(c.bytes);
    const std::string answer = client.readAnswer();
    EXPECT_EQ(statusLine(answer), c.status);
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=UTF-8"));
  }
  // Still serving, and nothing was delivered.
  RawClient after(b.url());
  after.send(postFor(b.aid("bob"), "fine"));
  EXPECT_EQ(statusLine(after.readAnswer()), "HTTP/1.1 200 OK");
  const auto got = bob.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getContent(), "fine");
  EXPECT_EQ(b.transport->stats().requestsRejected, cases.size());
}

TEST_F(HttpServerOverSockets, ASlowRequestIsAnswered408AndClosed) {
  RawClient c(b.url());
  const std::string whole = postFor(b.aid("bob"), "too slow");
  c.send(std::string_view(whole).substr(0, whole.size() / 2));
  EXPECT_EQ(statusLine(c.readAnswer()), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(bob.size(), 0u);
  EXPECT_THAT(b.diagnostics->lines(), Contains(HasSubstr("did not arrive within 300 ms")));
}

TEST_F(HttpServerOverSockets, AnIdleConnectionIsClosedWithoutAnswer) {
  RawClient c(b.url());
  EXPECT_TRUE(c.closedByServer());
}

}  // namespace
}  // namespace vemo::transport::http
