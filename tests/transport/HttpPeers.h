// What the HTTP transport's socket tests share: platforms with a transport
// on a free loopback port, agents that record what they receive, a
// scripted server (FakePeer), a raw-socket client, and waits bounded by a
// generous deadline.
//
// Inbox is thread-safe; the rest is used from the test's thread.
#pragma once

#include "transport/http/HttpTransport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualPlatform.h"
#include "transport/wire/AclCodec.h"
#include "transport/wire/Envelope.h"
#include "transport/wire/Multipart.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace vemo::transport::http::test {

using core::AID;
using lang::acl::ACLMessage;
using namespace std::chrono_literals;
// The matchers the tests use.
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

inline constexpr auto kPatience = 10s;

// Waits until `done()` holds, running `step` between looks.
inline bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {}) {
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

// Two started platforms, alice's and bob's. A test takes them apart with
// `auto& [a, b, alice, bob] = two;`.
struct AliceAndBob {
  AliceAndBob() {
    a.start();
    b.start();
  }
  Node a;
  Node b;
  Inbox& alice = a.recorder("alice");
  Inbox& bob = b.recorder("bob");
};

inline AID remote(const std::string& name, const std::vector<std::string>& addresses) {
  AID a(name, true);
  for (const auto& u : addresses) a.addAddresses(u);
  return a;
}

inline std::unique_ptr<ACLMessage> message(const AID& from, const std::vector<AID>& to,
                                           const std::string& content,
                                           int performative = ACLMessage::INFORM) {
  auto m = std::make_unique<ACLMessage>(performative);
  m->setSender(from);
  for (const auto& r : to) m->addReceiver(r);
  m->setContent(content);
  return m;
}

// A loopback port on which nothing listens: the port stays bound, so no
// other process (tests run in parallel) can take it, but never listens, so a
// connection to it is refused.
class DeadPort {
 public:
  DeadPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (!bound) {
      release();
      throw std::runtime_error("no free loopback port to take");
    }
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { release(); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/acc", port_); }
  // Frees the port for a server the test starts on it later.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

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

  // On `port`, or on a free one.
  explicit FakePeer(Script script, std::uint16_t port = 0) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error(fmt::format("the fake peer cannot listen on port {}", port));
    }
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
  // Connections the other side closed.
  int closedConnections() const { return closed_.load(); }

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
      if (n <= 0) {
        ++closed_;
        return;
      }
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
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A plain TCP client, from 127.0.0.1 or another loopback address `from`;
// every read waits at most kPatience.
class RawClient {
 public:
  explicit RawClient(const std::string& url, const char* from = nullptr) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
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
inline std::string postFor(const AID& to, const std::string& content,
                           std::string_view target = "/acc") {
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

inline std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace vemo::transport::http::test
