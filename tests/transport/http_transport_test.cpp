// The HTTP transport over loopback sockets: two platforms in this process,
// each with its own transport, plus scripted peers (a fake server that
// answers as told, and raw-socket clients) for what a real platform would
// not do. Every wait is on a condition, bounded by a generous deadline.
#include "transport/http/HttpTransport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualPlatform.h"
#include "transport/acl/AclCodec.h"
#include "transport/envelope/Envelope.h"
#include "transport/multipart/Multipart.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace vemo::transport::http {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Waits until `done()` holds, running `step` between looks.
bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step) step();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Messages an agent received, shared with the test thread.
class Inbox {
 public:
  void add(ACLMessage m) {
    std::lock_guard lock(mutex_);
    got_.push_back(std::move(m));
    changed_.notify_all();
  }
  // Waits (bounded) until `n` messages are in; returns what is in.
  std::vector<ACLMessage> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<ACLMessage> all() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ACLMessage> got_;
};

class Recorder final : public core::Agent {
 public:
  explicit Recorder(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void setup() override { addBehaviour(std::make_unique<Take>(inbox_)); }

 private:
  class Take final : public core::behaviours::CyclicBehaviour {
   public:
    explicit Take(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    void action() override {
      while (auto m = myAgent->receive()) inbox_->add(*m);
      block();
    }

   private:
    std::shared_ptr<Inbox> inbox_;
  };
  std::shared_ptr<Inbox> inbox_;
};

// A platform with an HTTP transport on a free loopback port. With a manual
// clock it runs no worker threads: `step()` runs its agents.
class Node {
 public:
  explicit Node(HttpTransport::Options options = {}, bool manualClock = false)
      : diagnostics(std::make_shared<testing::Diagnostics>()),
        transport(std::make_shared<HttpTransport>(std::move(options))) {
    transport->bind();
    runtime::PlatformOptions po;
    po.name = transport->defaultPlatformName();
    po.threads = 2;
    po.diagnostics = [d = diagnostics](std::string_view line) { d->add(line); };
    std::shared_ptr<runtime::Clock> clock;
    if (manualClock) {
      manual = std::make_shared<runtime::ManualClock>(0);
      clock = manual;
    } else {
      clock = std::make_shared<runtime::SteadyClock>();
    }
    platform = std::make_unique<runtime::Platform>(po, clock,
                                                   std::make_shared<runtime::MemoryTraceSink>());
  }
  ~Node() { platform->stop(); }

  Inbox& recorder(const std::string& name) {
    auto inbox = std::make_shared<Inbox>();
    platform->addAgent(name, std::make_unique<Recorder>(inbox));
    inboxes[name] = inbox;
    return *inbox;
  }

  void start() {
    platform->setTransport(transport);
    if (!manual) platform->start();
    platform->startAgents();
    step();
  }

  void step() {
    if (manual) platform->runDue();
  }

  const std::string& url() const { return platform->getAddresses().front(); }

  AID aid(const std::string& local) const {
    AID a(fmt::format("{}@{}", local, platform->getName()), true);
    a.addAddresses(transport->localAddresses().front());
    return a;
  }

  std::shared_ptr<testing::Diagnostics> diagnostics;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<runtime::ManualClock> manual;
  std::unique_ptr<runtime::Platform> platform;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes;
};

AID remote(const std::string& name, const std::vector<std::string>& addresses) {
  AID a(name, true);
  for (const auto& u : addresses) a.addAddresses(u);
  return a;
}

std::unique_ptr<ACLMessage> message(const AID& from, const std::vector<AID>& to,
                                    const std::string& content,
                                    int performative = ACLMessage::INFORM) {
  auto m = std::make_unique<ACLMessage>(performative);
  m->setSender(from);
  for (const auto& r : to) m->addReceiver(r);
  m->setContent(content);
  return m;
}

// A port on which nothing listens (bound once, then closed).
std::uint16_t deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- Scripted peers ----------------------------------------------------------------

// A server that takes requests on one connection at a time and answers
// each as `script` says: the bytes to send (and whether to close after
// them), or nothing at all.
class FakePeer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  // (connection number, request number on it) -> reply; nullopt: no answer.
  using Script = std::function<std::optional<Reply>(int, int)>;

  explicit FakePeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/acc", port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  static Reply answer(int status, const std::string& reason, const std::string& body,
                      bool close = false) {
    return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n\r\n{}", status, reason,
                        body.size(), body),
            close};
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

  // Takes one whole request off the front of `buf`.
  static std::optional<std::string> takeRequest(std::string& buf) {
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const std::string head = buf.substr(0, end);
    const auto at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (buf.size() < end + 4 + length) return std::nullopt;
    std::string request = buf.substr(0, end + 4 + length);
    buf.erase(0, end + 4 + length);
    return request;
  }

  void run() {
    int number = 0;
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve(fd, number++);
      ::close(fd);
    }
  }

  void serve(int fd, int connection) {
    std::string buf;
    int count = 0;
    char chunk[16384];
    while (!stop_) {
      if (!readable(fd)) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      while (auto request = takeRequest(buf)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        const auto reply = script_(connection, count++);
        if (!reply) continue;
        [[maybe_unused]] const ssize_t w =
            ::send(fd, reply->bytes.data(), reply->bytes.size(), MSG_NOSIGNAL);
        if (reply->close) return;
      }
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A plain TCP client; every read waits at most kPatience.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One answer: its header and as much body as it declares.
  std::string readAnswer() {
    while (true) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buf_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buf_.substr(at + 16));
        if (buf_.size() >= end + 4 + length) {
          std::string answer = buf_.substr(0, end + 4 + length);
          buf_.erase(0, end + 4 + length);
          return answer;
        }
      }
      if (!fill()) {
        std::string rest;
        rest.swap(buf_);
        return rest;
      }
    }
  }

  // Whether the server closes the connection (with nothing more to read).
  bool closedByServer() {
    while (fill()) {
    }
    return eof_ && buf_.empty();
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      return false;
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A whole message POST for `to` on a platform.
std::string postFor(const AID& to, const std::string& content, std::string_view target = "/acc") {
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(remote("raw@elsewhere", {}));
  m.addReceiver(to);
  m.setContent(content);
  const std::string acl = acl::encode(m);
  envelope::Envelope env;
  env.to = {to};
  env.aclRepresentation = std::string(acl::kRepresentation);
  env.payloadLength = acl.size();
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", target,
      body.contentType, body.body.size(), body.body);
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// ---- Between two platforms ------------------------------------------------------------

TEST(HttpTransport, AMessageAndItsReplyCrossBetweenPlatforms) {
  Node a;
  Node b;
  Inbox& alice = a.recorder("alice");
  Inbox& bob = b.recorder("bob");
  a.start();
  b.start();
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

  ACLMessage reply = got.createReply();
  reply.setPerformative(ACLMessage::INFORM);
  reply.setSender(b.aid("bob"));
  reply.setContent("pong");
  b.platform->deliver(std::make_unique<ACLMessage>(reply));
  const auto atAlice = alice.waitFor(1);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_EQ(atAlice[0].getContent(), "pong");
  EXPECT_EQ(atAlice[0].getInReplyTo(), "r-1");
  EXPECT_EQ(a.transport->stats().delivered, 1u);
  EXPECT_EQ(b.transport->stats().requestsAccepted, 1u);
}

TEST(HttpTransport, ContentThatIsNotAsciiCrossesUnchanged) {
  Node a;
  Node b;
  a.recorder("alice");
  Inbox& bob = b.recorder("bob");
  a.start();
  b.start();
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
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
    EXPECT_TRUE(got[i].hasContent());
    EXPECT_EQ(got[i].getConversationId(), "gespräch-1");
    ASSERT_NE(got[i].getUserDefinedParameter("X-note"), nullptr);
    EXPECT_EQ(*got[i].getUserDefinedParameter("X-note"), "ünïcödé");
  }
}

TEST(HttpTransport, MessagesReachADestinationInTheOrderSent) {
  Node a;
  Node b;
  a.recorder("alice");
  Inbox& bob = b.recorder("bob");
  a.start();
  b.start();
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
  const std::string contentType = head.substr(ctAt + 14, head.find("\r\n", ctAt) - ctAt - 14);
  EXPECT_THAT(contentType, StartsWith("multipart/mixed"));
  // Each part names its charset.
  EXPECT_THAT(body, HasSubstr("Content-Type: application/xml; charset=UTF-8\r\n"));
  EXPECT_THAT(body, HasSubstr("Content-Type: application/text; charset=UTF-8\r\n"));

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
  Node a;
  Node b;
  Inbox& alice = a.recorder("alice");
  b.recorder("bob");
  a.start();
  b.start();
  a.platform->deliver(message(a.aid("alice"), {b.aid("ghost"), b.aid("bob")}, "boo"));
  const auto got = alice.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getPerformative(), ACLMessage::FAILURE);
  EXPECT_EQ(got[0].getSender().getName(), "ams@" + b.platform->getName());
  EXPECT_THAT(got[0].getContent(), AllOf(HasSubstr("no such agent: ghost"), HasSubstr("ghost@")));
  EXPECT_EQ(b.inboxes["bob"]->waitFor(1).size(), 1u);
}

TEST(HttpTransport, WhatCannotBeDeliveredComesBackWithItsReason) {
  FakePeer refuses400(
      [](int, int) { return FakePeer::answer(400, "Bad Request", "broken envelope\nmore"); });
  FakePeer busy([](int, int) { return FakePeer::answer(503, "Service Unavailable", ""); });
  FakePeer silent([](int, int) { return std::optional<FakePeer::Reply>(); });
  const std::string dead = fmt::format("http://127.0.0.1:{}/acc", deadPort());
  HttpTransport::Options o;
  o.requestTimeoutMillis = 300;
  Node a(o);
  Inbox& alice = a.recorder("alice");
  a.start();

  struct Case {
    const char* name;
    std::vector<AID> receivers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused",
       {remote("x@dead", {dead})},
       fmt::format("platform unreachable: connection refused ({})", dead)},
      {"every address refused, each receiver told",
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
    const std::size_t before = expected;
    expected += c.receivers.size();
    const auto got = alice.waitFor(expected);
    ASSERT_EQ(got.size(), expected);
    for (std::size_t i = before; i < expected; ++i) {
      EXPECT_EQ(got[i].getPerformative(), ACLMessage::FAILURE);
      EXPECT_THAT(got[i].getContent(), HasSubstr(c.reason));
      EXPECT_THAT(got[i].getContent(), HasSubstr(c.receivers[i - before].getName()));
    }
  }
  EXPECT_EQ(alice.size(), expected);
}

TEST(HttpTransport, ADestinationThatRefusesFailsFastForAWhile) {
  const std::string dead = fmt::format("http://127.0.0.1:{}/acc", deadPort());
  HttpTransport::Options o;
  o.failFastMillis = 1000;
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
  EXPECT_EQ(stats.failed, 2 + kMany);
}

TEST(HttpTransport, PastTheQueueBoundMessagesFailAtOnceAndStopFailsTheRest) {
  FakePeer silent([](int, int) { return std::optional<FakePeer::Reply>(); });
  HttpTransport::Options o;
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

  a.transport->stop();
  a.step();
  const auto got = alice.all();
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 3; i < 8; ++i)
    EXPECT_THAT(got[i].getContent(), HasSubstr("the transport stopped"));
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
  EXPECT_EQ(a.transport->stats().retried, 0u);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpTransport, AnAnswerThatClosesSendsTheRequestsBehindItAgain) {
  // Each connection takes one request and says it closes.
  FakePeer peer([](int, int request) {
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
