// The admin listener over real sockets: access checks, size limits, the
// event stream with its skipped count, and the stream limit.
#include "admin/AdminServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "admin/FakeInspector.h"
#include "transport/http/Address.h"

namespace vemo::admin {
namespace {

// A blocking client connection with a receive timeout, so a fault fails
// the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { ::close(fd_); }
  // ASSERT_EQ returns from the function it stands in, so send must return void; a failed write
  // ends send but not the test that called it.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `needle` has arrived or the peer closes; returns all read.
  std::string readUntil(const std::string& needle) {
    // The search covers everything received since the connection opened, so a call returns at once
    // if its needle came with an earlier read.
    while (got_.find(needle) == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero means the peer closed and a negative result includes the ten-second timeout; either
      // way the caller gets what has arrived and checks that.
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // The needle is one NUL, not expected in these responses, so reading goes on until the peer
  // closes. A plain "\0" literal would make an empty needle, which is found at once. If the peer
  // keeps the connection open, this returns only after the timeout.
  std::string readAll() { return readUntil(std::string(1, '\0')); }

 private:
  int fd_ = -1;
  std::string got_;
};

// GoogleTest builds a new fixture for each test, so agents and messages do not carry over. The
// server is declared after the fake it was given and is therefore destroyed before it.
class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(AdminServerOptions o) {
    o.streamIntervalMillis = 10;
    server = std::make_unique<AdminServer>(fake, std::move(o));
    server->start();
    // The port is read back from the running server, so this must follow start(); `host` is then
    // the Host value the requests send.
    port = transport::http::parseHostPort(server->address()).port;
    host = "127.0.0.1:" + std::to_string(port);
  }
  // `head` holds the request line and headers, each ended by CRLF, but not the blank line: that is
  // added here after the two closing headers. "Connection: close" is what lets readAll finish
  // without waiting for the timeout.
  std::string request(const std::string& head, const std::string& body = {}) {
    Client c(port);
    c.send(head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    return c.readAll();
  }
  static unsigned status(const std::string& response) {
    // "HTTP/1.1 " takes 9 characters, so the code sits at positions 9 to 11. A shorter answer
    // gives 0, which matches no expected status.
    return response.size() > 12 ? static_cast<unsigned>(std::stoul(response.substr(9, 3))) : 0;
  }

  testing::FakeInspector fake;
  std::unique_ptr<AdminServer> server;
  std::uint16_t port = 0;
  std::string host;
};

TEST_F(AdminServerTest, AnswersTheApiAndChecksHostAndOrigin) {
  fake.addAgent("a1");
  const std::string ok = request("GET /api/agents HTTP/1.1\r\nHost: " + host + "\r\n");
  EXPECT_EQ(status(ok), 200U) << ok;
  EXPECT_NE(ok.find("\"a1\""), std::string::npos);
  EXPECT_EQ(ok.find("Access-Control-"), std::string::npos) << "no CORS headers";

  // The port is the server's own, so only the foreign name can cause the refusal.
  EXPECT_EQ(status(request(
                "GET /api/agents HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n")),
            403U);
  const std::string post = "POST /api/agents/a1/messages HTTP/1.1\r\nHost: " + host + "\r\n";
  EXPECT_EQ(status(request(post, R"({"content":"x"})")), 403U) << "no Origin";
  EXPECT_EQ(status(request(post + "Origin: http://evil.example\r\n", R"({"content":"x"})")), 403U);
  // Both refused posts must have stopped before the fake was asked to send; the next one differs
  // only in its Origin and gets through.
  EXPECT_TRUE(fake.sent().empty());
  EXPECT_EQ(status(request(post + "Origin: http://" + host + "\r\n", R"({"content":"x"})")), 202U);
  EXPECT_EQ(fake.sent().size(), 1U);

  const std::string page = request("GET /sniffer?agents=a1 HTTP/1.1\r\nHost: " + host + "\r\n");
  EXPECT_EQ(status(page), 200U);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
            std::string::npos);
}

TEST_F(AdminServerTest, RefusesOversizedAndMalformedRequests) {
  const std::string head =
      "POST /api/agents HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n";
  // The body alone is too long here, giving 413; the next request has a 20 KiB header instead,
  // giving 431.
  EXPECT_EQ(status(request(head, std::string(100 * 1024, 'x'))), 413U);
  EXPECT_EQ(status(request("GET / HTTP/1.1\r\nHost: " + host +
                           "\r\nX: " + std::string(20 * 1024, 'x') + "\r\n")),
            431U);
  EXPECT_EQ(status(request("GARBAGE\r\n")), 400U);
  EXPECT_EQ(fake.size(), 0U);
}

TEST_F(AdminServerTest, StreamsWatchedMessagesAndSaysWhatItSkipped) {
  Client c(port);
  // Sent without request(), which would ask for the connection to be closed; the stream has to
  // stay open for the reads below.
  c.send("GET /api/messages?agents=a1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  c.readUntil("retry:");
  while (!fake.tap().watches("a1")) std::this_thread::yield();
  MessageEvent e;
  e.sender = "a2";
  e.receivers = {"a1"};
  e.performative = "inform";
  e.setContent("hello");
  fake.tap().publish(e);
  const std::string first = c.readUntil("hello");
  EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  EXPECT_NE(first.find("data: {"), std::string::npos);
  // The fake's streams hold 8 events: a burst past that is counted.
  e.setContent("burst");
  for (int i = 0; i < 50; ++i) fake.tap().publish(e);
  // Waits for the field inside the data, then looks for the event name in everything read so far.
  EXPECT_NE(c.readUntil("\"skipped\":").find("event: skipped"), std::string::npos);
}

TEST_F(AdminServerTest, LimitsOpenStreams) {
  const std::string get = "GET /api/messages HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  Client s1(port), s2(port);
  s1.send(get);
  s2.send(get);
  // Both streams must have begun before the third client asks, or it could take a place before one
  // of them. s1 and s2 stay in scope so that their connections remain open meanwhile.
  s1.readUntil("retry:");
  s2.readUntil("retry:");
  Client s3(port);
  s3.send(get);
  const std::string refused = s3.readAll();
  EXPECT_EQ(status(refused), 429U) << refused;
  EXPECT_NE(refused.find("too many open message streams"), std::string::npos);
}

TEST(AdminServerSetup, NeedsATokenOffLoopbackAndThenChecksIt) {
  testing::FakeInspector fake;
  AdminServerOptions open;
  // This address takes in all interfaces, not just loopback, so binding without a token must
  // throw.
  open.host = "0.0.0.0";
  AdminServer refused(fake, open);
  EXPECT_THROW(refused.bind(), std::invalid_argument);

  AdminServerOptions withToken;
  withToken.token = "t0ken";
  AdminServer server(fake, withToken);
  server.start();
  const auto port = transport::http::parseHostPort(server.address()).port;
  // Ends after its last header, so that each client below can add the blank line alone or a token
  // header first. The Host is loopback, yet the configured token is still asked for.
  const std::string head = "GET /api/platform HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  Client without(port);
  without.send(head + "\r\n");
  EXPECT_NE(without.readAll().find(" 401 "), std::string::npos);
  Client with(port);
  with.send(head + "Authorization: Bearer t0ken\r\n\r\n");
  EXPECT_NE(with.readAll().find(" 200 "), std::string::npos);
}

}  // namespace
}  // namespace vemo::admin
