// The HTTP transport's receiving side over real sockets: admission of
// peers, answers on kept connections, and the read and idle timeouts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/HttpPeers.h"

namespace vemo::transport::http {
namespace {

using namespace test;
using core::AID;
using lang::acl::ACLMessage;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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

TEST(HttpTransport, PastTheConnectionLimitANewPeerIsAnswered503) {
  HttpTransport::Options two;
  two.maxConnections = 2;
  Node b(two);
  Inbox& bob = b.recorder("bob");
  b.start();
  RawClient first(b.url());
  RawClient second(b.url());
  // Both are taken: each gets its message through.
  first.send(postFor(b.aid("bob"), "1"));
  second.send(postFor(b.aid("bob"), "2"));
  EXPECT_EQ(statusLine(first.readAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(second.readAnswer()), "HTTP/1.1 200 OK");
  RawClient third(b.url());
  ASSERT_TRUE(third.connected());
  EXPECT_EQ(statusLine(third.readAnswer()), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(third.closedByServer());
  EXPECT_EQ(bob.waitFor(2).size(), 2u);
  // The first two still work.
  first.send(postFor(b.aid("bob"), "3"));
  EXPECT_EQ(statusLine(first.readAnswer()), "HTTP/1.1 200 OK");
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
