// Asio's handlers use a thread fence that ThreadSanitizer does not model;
// GCC says so for every instantiation. The fence is not what keeps this
// file's data safe (the I/O thread and the mutex do).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/http/HttpTransport.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "runtime/TransportHost.h"
#include "transport/acl/AclCodec.h"
#include "transport/envelope/Envelope.h"
#include "transport/http/Address.h"
#include "transport/http/Beast.h"
#include "transport/http/ServerConnection.h"
#include "transport/multipart/Multipart.h"

namespace vemo::transport::http {
namespace {

using lang::acl::ACLMessage;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
// Diagnostics about what peers send, at most this many a second.
constexpr unsigned kComplaintsPerSecond = 10;
// How long a closing connection keeps reading what the peer still sends,
// so that the peer reads the last answer before the connection resets.
constexpr auto kLinger = std::chrono::seconds(1);
// Sizes of answers this side reads.
constexpr std::uint32_t kAnswerHeaderLimit = 8 * 1024;
constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;
// Longest reason taken from an answer's body.
constexpr std::size_t kMaxAnswerReason = 200;
// Remembered destinations past which unused ones are forgotten.
constexpr std::size_t kSweepAbove = 1024;

std::chrono::milliseconds millis(std::int64_t v) { return std::chrono::milliseconds(v); }

// The envelope's date: "YYYYMMDDThhmmssmmmZ" in UTC.
std::string wireDate() {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  // The seconds part changes once a second: keep it per thread.
  thread_local std::time_t lastSeconds = -1;
  thread_local std::string prefix;
  if (seconds != lastSeconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    prefix = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    lastSeconds = seconds;
  }
  return fmt::format("{}{:03}Z", prefix, sinceEpoch % 1000);
}

std::string describe(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::connection_reset) return "connection reset by the peer";
  if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
      ec == bhttp::error::end_of_stream) {
    return "connection closed by the peer";
  }
  return ec.message();
}

// At most `perSecond` lines a second; the next line let through tells how
// many were held back.
class ComplaintLimiter {
 public:
  explicit ComplaintLimiter(unsigned perSecond) : perSecond_(perSecond) {}

  std::optional<std::string> admit(std::string line) {
    const SteadyTime now = SteadyClock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
      ++held_;
      return std::nullopt;
    }
    ++inWindow_;
    if (held_ != 0) {
      fmt::format_to(std::back_inserter(line), " ({} similar lines held back)", held_);
      held_ = 0;
    }
    return line;
  }

 private:
  unsigned perSecond_;
  SteadyTime windowStart_{};
  unsigned inWindow_ = 0;
  std::uint64_t held_ = 0;
};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

}  // namespace

// One message for the receivers of one destination, encoded for the wire.
struct Job {
  std::string key;
  std::shared_ptr<const std::vector<Url>> urls;
  std::string contentType;
  std::string body;
  std::unique_ptr<ACLMessage> msg;
  std::vector<core::AID> receivers;
  bool retried = false;
};

class Outgoing;
class Incoming;
namespace detail {
struct HttpTransportImpl;
}
using Impl = detail::HttpTransportImpl;

// What the I/O thread knows of one destination.
struct Destination {
  std::string key;
  std::shared_ptr<const std::vector<Url>> urls;
  std::deque<Job> queue;
  std::vector<std::shared_ptr<Outgoing>> connections;
  std::size_t preferred = 0;  // the URL that last took a connection
  std::int64_t downUntil = kNever;
  std::string downReason;
};

// What senders know of one destination; guarded by Impl::mutex.
struct Gate {
  std::shared_ptr<const std::vector<Url>> urls;
  std::size_t pending = 0;  // messages taken and not yet answered or failed
  std::int64_t downUntil = kNever;
  std::string downReason;
};

// What a sending thread last learnt of a destination that refuses
// connections: until `until`, messages to it fail at once, and threads that
// know it need not take the transport's lock to find out (a million pings
// to a dead host at start-up otherwise queue on that lock).
struct KnownDown {
  std::uint64_t transport = 0;
  std::string key;
  std::int64_t until = kNever;
  std::string reason;
};
thread_local KnownDown knownDown;
std::atomic<std::uint64_t> nextTransportId{1};

struct detail::HttpTransportImpl {
  using Options = HttpTransport::Options;
  explicit HttpTransportImpl(Options o);

  const std::uint64_t id = nextTransportId.fetch_add(1, std::memory_order_relaxed);

  // Controlling thread.
  void bind();
  void start(runtime::TransportHost& p);
  void stop();

  // Any thread.
  void send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
            std::string_view platformName);
  void failAll(const ACLMessage& msg, const std::vector<core::AID>& receivers,
               std::string_view reason);
  void release(const std::string& key);
  std::int64_t platformNow() const { return platform->clock().nowMillis(); }

  // I/O thread.
  void run();
  void drain();
  void pump(const std::shared_ptr<Destination>& d);
  void connectFailed(const std::shared_ptr<Destination>& d, const std::string& reason);
  void succeeded(Job& job);
  void failJob(Job& job, std::string_view reason);
  void failQueue(Destination& d, std::string_view reason);
  void forgetIfUnused(const std::shared_ptr<Destination>& d);
  void accept();
  void admit(tcp::socket socket);
  void complain(std::string line);
  void onOutcome(const std::string& peer, const RequestOutcome& outcome);
  void shutdown();

  Options options;
  NetworkList allow;
  ServerLimits limits;
  runtime::TransportHost* platform = nullptr;

  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::string listenText;
  std::string publicUrl;
  bool bound = false;
  bool started = false;
  bool stopped = false;

  // Shared with senders.
  mutable std::mutex mutex;
  std::vector<Job> inbox;
  std::unordered_map<std::string, Gate> gates;
  bool accepting = false;

  // I/O thread only.
  std::vector<Job> draining;
  std::unordered_map<std::string, std::shared_ptr<Destination>> destinations;
  std::unordered_map<Incoming*, std::shared_ptr<Incoming>> sessions;
  bool shuttingDown = false;
  ComplaintLimiter limiter{kComplaintsPerSecond};

  struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> failedFast{0};
    std::atomic<std::uint64_t> connectAttempts{0};
    std::atomic<std::uint64_t> connectFailures{0};
    std::atomic<std::uint64_t> retried{0};
    std::atomic<std::uint64_t> requestsAccepted{0};
    std::atomic<std::uint64_t> requestsRejected{0};
    std::atomic<std::uint64_t> connectionsRefused{0};
  } counters;
};

namespace {
void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

// ---- Timers ------------------------------------------------------------------

// A deadline that can be moved often at little cost: the timer is re-armed
// only when it fires early or the deadline moves earlier.
class Deadline {
 public:
  explicit Deadline(asio::io_context& io) : timer_(io) {}

  template <class OnExpiry>
  void set(SteadyTime t, std::shared_ptr<void> owner, OnExpiry onExpiry) {
    due_ = t;
    if (armed_ && timer_.expiry() <= t) return;
    armed_ = true;
    timer_.expires_at(t);
    const std::uint64_t generation = ++generation_;
    timer_.async_wait(
        [this, owner = std::move(owner), generation, onExpiry](const error_code&) mutable {
          if (generation != generation_) return;
          armed_ = false;
          if (SteadyClock::now() < due_) {
            set(due_, std::move(owner), onExpiry);
            return;
          }
          onExpiry();
        });
  }

  void cancel() {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  SteadyTime due_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
};

// ---- Sending -----------------------------------------------------------------

// One outgoing connection of a destination. Requests go out pipelined, up
// to `pipelineDepth` unanswered at a time, written together; answers come
// back in the order of the requests.
class Outgoing : public std::enable_shared_from_this<Outgoing> {
 public:
  enum class State : std::uint8_t { Connecting, Open, Closed };

  Outgoing(Impl& impl, std::shared_ptr<Destination> dest)
      : impl_(impl),
        dest_(std::move(dest)),
        socket_(impl.io),
        resolver_(impl.io),
        deadline_(impl.io) {}

  State state() const noexcept { return state_; }
  // Whether it can take more requests now.
  bool canTake() const noexcept {
    return state_ == State::Open && !writing_ && !noMore_ &&
           inflight_.size() < impl_.options.pipelineDepth;
  }

  void connect() {
    state_ = State::Connecting;
    bump(impl_.counters.connectAttempts);
    tried_ = 0;
    tryUrl();
  }

  // Takes queued requests, as many as the pipeline has room for, and
  // writes them in one go.
  void take(std::deque<Job>& queue) {
    const Url& url = this->url();
    const bool wasEmpty = inflight_.empty();
    writeBuf_.clear();
    while (!queue.empty() && inflight_.size() < impl_.options.pipelineDepth) {
      Job& job = queue.front();
      fmt::format_to(std::back_inserter(writeBuf_),
                     "POST {} HTTP/1.1\r\nHost: {}\r\nCache-Control: no-cache\r\n"
                     "Mime-Version: 1.0\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                     url.target, url.hostHeader(), job.contentType, job.body.size());
      writeBuf_ += job.body;
      inflight_.push_back(std::move(job));
      queue.pop_front();
    }
    if (wasEmpty) {
      timedOut_ = false;
      setDeadline(SteadyClock::now() + millis(impl_.options.requestTimeoutMillis));
    }
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(writeBuf_),
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
    if (!reading_) readMore();
  }

  // The transport stops: requests under way fail, the rest just closes.
  void abort() {
    if (!inflight_.empty()) {
      error_code ignored;
      socket_.close(ignored);
    } else {
      close();
    }
  }

 private:
  const Url& url() const { return (*dest_->urls)[index_]; }

  void setDeadline(SteadyTime t) {
    deadline_.set(t, shared_from_this(), [this] { expire(); });
  }

  void expire() {
    if (state_ == State::Closed) return;
    if (state_ == State::Connecting || !inflight_.empty()) {
      // The handlers of the cancelled operations see timedOut_.
      timedOut_ = true;
      error_code ignored;
      resolver_.cancel();
      socket_.close(ignored);
      return;
    }
    auto keep = shared_from_this();
    close();
    impl_.pump(dest_);
  }

  void tryUrl() {
    const auto& urls = *dest_->urls;
    if (tried_ >= urls.size()) {
      connectFailed();
      return;
    }
    index_ = (dest_->preferred + tried_) % urls.size();
    timedOut_ = false;
    setDeadline(SteadyClock::now() + millis(impl_.options.connectTimeoutMillis));
    resolver_.async_resolve(url().host, std::to_string(url().port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](
                                const error_code& ec, const tcp::resolver::results_type& results) {
                              self->onResolved(ec, results);
                            });
  }

  void onResolved(const error_code& ec, const tcp::resolver::results_type& results) {
    if (state_ == State::Closed) return;
    if (ec) {
      note(timedOut_ ? connectTimeoutText()
                     : fmt::format("cannot resolve {}: {}", url().host, ec.message()));
      ++tried_;
      tryUrl();
      return;
    }
    asio::async_connect(socket_, results,
                        [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
                          self->onConnected(e);
                        });
  }

  void onConnected(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      note(timedOut_ ? connectTimeoutText() : describe(ec));
      error_code ignored;
      socket_.close(ignored);
      ++tried_;
      tryUrl();
      return;
    }
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    dest_->preferred = index_;
    state_ = State::Open;
    setDeadline(SteadyClock::now() + millis(impl_.options.clientIdleMillis));
    impl_.pump(dest_);
  }

  std::string connectTimeoutText() const {
    return fmt::format("connect timeout after {} ms", impl_.options.connectTimeoutMillis);
  }

  void note(const std::string& reason) {
    if (!errors_.empty()) errors_ += "; ";
    fmt::format_to(std::back_inserter(errors_), "{} ({})", reason, url().text);
  }

  void connectFailed() {
    bump(impl_.counters.connectFailures);
    const std::string reason = fmt::format("platform unreachable: {}", errors_);
    auto keep = shared_from_this();
    close();
    impl_.connectFailed(dest_, reason);
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    if (state_ == State::Closed) return;
    if (ec) {
      lost(ec);
      return;
    }
    if (canTake() && !dest_->queue.empty()) impl_.pump(dest_);
  }

  void readMore() {
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->onReadSome(ec, n);
                            });
  }

  void onReadSome(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (state_ == State::Closed) return;
    if (ec) {
      if (ec == asio::error::eof && parser_ && parser_->got_some()) {
        // An answer whose body runs to the end of the connection.
        error_code e;
        parser_->put_eof(e);
        if (!e && parser_->is_done()) {
          answered();
          if (inflight_.empty()) {
            auto keep = shared_from_this();
            close();
            impl_.pump(dest_);
            return;
          }
        }
      }
      lost(ec);
      return;
    }
    buffer_.commit(n);
    auto keep = shared_from_this();
    while (state_ == State::Open && buffer_.size() > 0) {
      if (inflight_.empty()) {
        // Bytes nobody asked for: the connection cannot be trusted.
        lost(error_code{}, "an answer that no request asked for");
        return;
      }
      if (!parser_) {
        parser_.emplace();
        parser_->header_limit(kAnswerHeaderLimit);
        parser_->body_limit(kAnswerBodyLimit);
        parser_->eager(true);
      }
      error_code e;
      const std::size_t used = parser_->put(buffer_.data(), e);
      buffer_.consume(used);
      if (e == bhttp::error::need_more) break;
      if (e) {
        lost(e, fmt::format("unreadable answer: {}", e.message()));
        return;
      }
      if (!parser_->is_done()) {
        if (used == 0) break;
        continue;
      }
      if (parser_->get().result_int() / 100 == 1) {
        parser_.reset();  // an interim answer; the final one follows
        continue;
      }
      if (!answered()) return;
    }
    if (state_ != State::Open) return;
    if (!inflight_.empty()) {
      readMore();
    } else {
      setDeadline(SteadyClock::now() + millis(impl_.options.clientIdleMillis));
    }
    if (canTake() && !dest_->queue.empty()) impl_.pump(dest_);
  }

  // The front request has its answer. Returns false when the connection
  // closed as a result.
  bool answered() {
    const auto& answer = parser_->get();
    const unsigned status = answer.result_int();
    const bool keepAlive = answer.keep_alive();
    const std::string reason = status == 200 ? std::string() : answerReason(answer);
    parser_.reset();
    Job job = std::move(inflight_.front());
    inflight_.pop_front();
    reused_ = true;
    if (status == 200) {
      impl_.succeeded(job);
    } else {
      impl_.failJob(job, fmt::format("HTTP {}: {}", status, reason));
    }
    if (!inflight_.empty()) {
      timedOut_ = false;
      setDeadline(SteadyClock::now() + millis(impl_.options.requestTimeoutMillis));
    }
    if (keepAlive && !impl_.shuttingDown) return true;
    // The peer closes after this answer, so it has not read the requests
    // behind it: they go again, as if never sent.
    noMore_ = true;
    requeueInflight(false);
    auto keep = shared_from_this();
    close();
    impl_.pump(dest_);
    return false;
  }

  static std::string answerReason(const bhttp::response<bhttp::string_body>& answer) {
    std::string_view text = answer.body();
    text = text.substr(0, text.find_first_of("\r\n"));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) text = answer.reason();
    if (text.empty()) return "no reason given";
    std::string out;
    for (const char c : text.substr(0, kMaxAnswerReason)) {
      const auto u = static_cast<unsigned char>(c);
      out += (u < 0x20 || u == 0x7F) ? ' ' : c;
    }
    if (text.size() > kMaxAnswerReason) out += "...";
    return out;
  }

  // Puts the unanswered requests back at the front of the queue, in order.
  // With `countAsRetry`, each goes again only once.
  void requeueInflight(bool countAsRetry) {
    while (!inflight_.empty()) {
      Job job = std::move(inflight_.back());
      inflight_.pop_back();
      if (countAsRetry) {
        job.retried = true;
        bump(impl_.counters.retried);
      }
      dest_->queue.push_front(std::move(job));
    }
  }

  // The connection failed with requests under way. On a connection that
  // had already carried an answer, the peer may just have closed it as
  // idle: requests that got no byte of answer go once more, on a fresh
  // connection. Everything else fails back.
  void lost(const error_code& ec, std::string why = {}) {
    auto keep = shared_from_this();
    const bool timeout = timedOut_;
    const bool partialAnswer = (parser_ && parser_->got_some()) || buffer_.size() > 0;
    const std::string where = url().text;
    std::deque<Job> jobs;
    jobs.swap(inflight_);
    close();
    std::string reason;
    if (impl_.shuttingDown) {
      reason = "the transport stopped before an answer came";
    } else if (timeout) {
      reason = fmt::format("timeout after {} ms ({})", impl_.options.requestTimeoutMillis, where);
    } else if (!why.empty()) {
      reason = fmt::format("{} ({})", why, where);
    } else {
      reason = fmt::format("connection lost before an answer: {} ({})", describe(ec), where);
    }
    const bool mayRetry = !impl_.shuttingDown && !timeout && why.empty() && reused_;
    std::size_t first = 0;
    if (partialAnswer && !jobs.empty()) {
      impl_.failJob(jobs.front(), reason);
      first = 1;
    }
    std::vector<Job*> again;
    for (std::size_t i = first; i < jobs.size(); ++i) {
      if (mayRetry && !jobs[i].retried) {
        again.push_back(&jobs[i]);
      } else {
        impl_.failJob(jobs[i], reason);
      }
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
      (*it)->retried = true;
      bump(impl_.counters.retried);
      dest_->queue.push_front(std::move(**it));
    }
    impl_.pump(dest_);
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    resolver_.cancel();
    deadline_.cancel();
    auto& all = dest_->connections;
    all.erase(std::remove(all.begin(), all.end(), shared_from_this()), all.end());
  }

  static constexpr std::size_t kReadChunk = 16 * 1024;

  Impl& impl_;
  std::shared_ptr<Destination> dest_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  Deadline deadline_;
  State state_ = State::Connecting;
  std::size_t index_ = 0;  // of the URL connected to
  std::size_t tried_ = 0;
  std::string errors_;
  bool timedOut_ = false;
  bool reused_ = false;  // an answer came on this connection
  bool writing_ = false;
  bool reading_ = false;
  bool noMore_ = false;  // the peer closes: no more requests on it
  std::deque<Job> inflight_;
  std::string writeBuf_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
};

// ---- Receiving ---------------------------------------------------------------

// One incoming connection: moves bytes between the socket and its
// ServerConnection, and enforces the idle and read timeouts.
class Incoming : public std::enable_shared_from_this<Incoming> {
 public:
  Incoming(Impl& impl, tcp::socket socket, std::string peer)
      : impl_(impl),
        socket_(std::move(socket)),
        deadline_(impl.io),
        peer_(peer),
        connection_(*impl.platform, impl.limits, std::move(peer),
                    [this](const RequestOutcome& o) { impl_.onOutcome(peer_, o); }) {}

  void start() {
    restartTimer(false);
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    impl_.sessions.erase(this);
  }

 private:
  void restartTimer(bool midRequest) {
    const auto span =
        midRequest ? impl_.options.requestReadTimeoutMillis : impl_.options.idleTimeoutMillis;
    readDue_ = SteadyClock::now() + millis(span);
    setDeadline(readDue_);
  }

  void setDeadline(SteadyTime t) {
    deadline_.set(t, shared_from_this(), [this] { expire(); });
  }

  void read() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      if (expired_ && ec == asio::error::operation_aborted) {
        // The read timeout: tell the peer, then close.
        impl_.complain(fmt::format("a request from {} did not arrive within {} ms", peer_,
                                   impl_.options.requestReadTimeoutMillis));
        connection_.timedOut(out_);
        write();
        return;
      }
      if (connection_.midRequest()) {
        impl_.complain(fmt::format("the connection from {} ended in the middle of a request: {}",
                                   peer_, describe(ec)));
      }
      close();
      return;
    }
    const bool wasMid = connection_.midRequest();
    const std::uint64_t before = connection_.answered();
    connection_.receive(std::string_view(buffer_.data(), n), out_);
    const bool mid = connection_.midRequest();
    if (mid != wasMid || connection_.answered() != before) restartTimer(mid);
    if (!out_.empty()) {
      write();
    } else if (connection_.closing()) {
      close();
    } else {
      read();
    }
  }

  void write() {
    writing_ = true;
    setDeadline(SteadyClock::now() + millis(impl_.options.requestReadTimeoutMillis));
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    out_.clear();
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    if (connection_.closing()) {
      linger();
      return;
    }
    setDeadline(readDue_);
    read();
  }

  // After the last answer: stop sending and read (and drop) what the peer
  // still sends for a moment, so that closing does not reset the
  // connection before the peer has read the answer.
  void linger() {
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(SteadyClock::now() + kLinger);
    discard();
  }

  void discard() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->discarded_ += n;
                              if (ec || self->closed_ || self->discarded_ > self->lingerLimit()) {
                                self->close();
                                return;
                              }
                              self->discard();
                            });
  }

  // What a closing connection reads and drops at most: enough for the rest
  // of a refused request of about the largest size taken.
  std::size_t lingerLimit() const {
    return impl_.options.maxBodyBytes + impl_.options.maxHeaderBytes + (std::size_t{1} << 20);
  }

  void expire() {
    if (closed_) return;
    if (lingering_ || writing_ || !connection_.midRequest() || !reading_) {
      close();
      return;
    }
    // Mid-request: cancel the read; its handler answers 408.
    expired_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  Impl& impl_;
  tcp::socket socket_;
  Deadline deadline_;
  std::string peer_;
  ServerConnection connection_;
  std::array<char, 32 * 1024> buffer_{};
  std::string out_;
  SteadyTime readDue_{};
  std::size_t discarded_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool lingering_ = false;
  bool expired_ = false;
  bool closed_ = false;
};

// ---- The transport -------------------------------------------------------------

Impl::HttpTransportImpl(Options o) : options(std::move(o)) {
  for (const auto& cidr : options.allow) allow.add(cidr);
  if (!options.publicUrl.empty() && !parseUrl(options.publicUrl)) {
    throw std::invalid_argument(fmt::format(
        "public URL \"{}\" is not an http://HOST:PORT/PATH address", options.publicUrl));
  }
  if (options.connectionsPerDestination == 0) options.connectionsPerDestination = 1;
  if (options.pipelineDepth == 0) options.pipelineDepth = 1;
  limits.maxHeaderBytes = options.maxHeaderBytes;
  limits.maxBodyBytes = options.maxBodyBytes;
  limits.maxReceivers = options.maxReceivers;
}

void Impl::bind() {
  if (bound) return;
  const std::string where = formatHostPort(options.listenHost, options.listenPort);
  try {
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(options.listenHost, std::to_string(options.listenPort),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("the address resolves to nothing");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) {
      // "::" takes IPv4 peers too; the allowed networks still apply.
      error_code ignored;
      acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    const tcp::endpoint actual = acceptor.local_endpoint();
    listenText = formatHostPort(actual.address().to_string(), actual.port());
    if (!options.publicUrl.empty()) {
      publicUrl = options.publicUrl;
    } else {
      std::string host = actual.address().to_string();
      if (actual.address().is_unspecified()) {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') host = name;
      }
      publicUrl = fmt::format("http://{}/acc", formatHostPort(host, actual.port()));
    }
  } catch (const std::exception& e) {
    error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", where, e.what()));
  }
  limits.path = parseUrl(publicUrl).value_or(Url{}).target;
  limits.path = limits.path.substr(0, limits.path.find('?'));
  if (limits.path.empty()) limits.path = "/acc";
  bound = true;
}

void Impl::start(runtime::TransportHost& p) {
  if (started) throw std::logic_error("HttpTransport: already started");
  if (stopped) throw std::logic_error("HttpTransport: a stopped transport does not start again");
  bind();
  platform = &p;
  {
    std::lock_guard lock(mutex);
    accepting = true;
  }
  work.emplace(asio::make_work_guard(io));
  accept();
  thread = std::thread([this] { run(); });
  started = true;
}

void Impl::run() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      platform->report(fmt::format("transport: {}", e.what()));
    } catch (...) {
      platform->report("transport: unknown exception");
    }
  }
}

void Impl::stop() {
  if (stopped) return;
  stopped = true;
  if (!started) {
    error_code ignored;
    acceptor.close(ignored);
    return;
  }
  {
    std::lock_guard lock(mutex);
    accepting = false;
  }
  asio::post(io, [this] { shutdown(); });
  work.reset();
  thread.join();
}

void Impl::shutdown() {
  shuttingDown = true;
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<Incoming>> open;
  open.reserve(sessions.size());
  for (auto& entry : sessions) open.push_back(entry.second);
  for (auto& s : open) s->close();
  {
    std::lock_guard lock(mutex);
    draining.swap(inbox);
  }
  for (auto& job : draining) failJob(job, "the transport stopped");
  draining.clear();
  std::vector<std::shared_ptr<Destination>> all;
  for (auto& entry : destinations) all.push_back(entry.second);
  for (auto& d : all) {
    const auto connections = d->connections;
    for (auto& c : connections) c->abort();
    failQueue(*d, "the transport stopped");
  }
}

void Impl::failAll(const ACLMessage& msg, const std::vector<core::AID>& receivers,
                   std::string_view reason) {
  bump(counters.failed);
  if (platform == nullptr) return;
  for (const auto& r : receivers) platform->failBack(msg, r, reason);
}

void Impl::send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
                std::string_view platformName) {
  if (!msg || receivers.empty()) return;
  const std::vector<std::string>* addresses = nullptr;
  for (const auto& r : receivers) {
    if (!r.getAddressesArray().empty()) {
      addresses = &r.getAddressesArray();
      break;
    }
  }
  if (addresses == nullptr) {
    failAll(*msg, receivers, fmt::format("no address for platform {}", platformName));
    return;
  }
  std::string key = joined(*addresses, " ");
  if (knownDown.transport == id && knownDown.key == key && platformNow() < knownDown.until) {
    bump(counters.failedFast);
    failAll(*msg, receivers, knownDown.reason);
    return;
  }
  std::string refusal;
  bool fast = false;
  std::shared_ptr<const std::vector<Url>> urls;
  {
    std::lock_guard lock(mutex);
    if (!accepting) {
      refusal = "the transport is not running";
    } else {
      auto [it, inserted] = gates.try_emplace(key);
      Gate& gate = it->second;
      if (inserted) {
        auto parsed = std::make_shared<std::vector<Url>>();
        for (const auto& a : *addresses) {
          if (auto url = parseUrl(a)) parsed->push_back(std::move(*url));
        }
        gate.urls = std::move(parsed);
      }
      if (gate.urls->empty()) {
        refusal = fmt::format("no usable address for platform {}: {} (an http:// URL is needed)",
                              platformName, key);
        if (gate.pending == 0) gates.erase(it);
      } else if (gate.downUntil > platformNow()) {
        refusal = gate.downReason;
        fast = true;
        knownDown = KnownDown{id, key, gate.downUntil, gate.downReason};
      } else if (gate.pending >= options.queueLimit) {
        refusal = fmt::format("queue full: {} messages wait for {}", gate.pending, key);
      } else {
        ++gate.pending;
        urls = gate.urls;
      }
    }
  }
  if (!urls) {
    if (fast) bump(counters.failedFast);
    failAll(*msg, receivers, refusal);
    return;
  }

  Job job;
  job.key = std::move(key);
  job.urls = std::move(urls);
  try {
    const std::string aclText = acl::encode(*msg);
    envelope::Envelope env;
    env.to = receivers;
    if (!msg->getSender().empty()) env.from = msg->getSender();
    env.aclRepresentation = std::string(acl::kRepresentation);
    env.payloadLength = aclText.size();
    env.date = wireDate();
    env.intendedReceiver = receivers;
    auto body = multipart::encodeMessage(envelope::encode(env), aclText);
    job.contentType = std::move(body.contentType);
    job.body = std::move(body.body);
  } catch (const std::exception& e) {
    release(job.key);
    failAll(*msg, receivers, fmt::format("cannot encode the message: {}", e.what()));
    return;
  }
  job.msg = std::move(msg);
  job.receivers = std::move(receivers);

  bool post = false;
  bool stoppedMeanwhile = false;
  {
    std::lock_guard lock(mutex);
    if (!accepting) {
      stoppedMeanwhile = true;
    } else {
      post = inbox.empty();
      inbox.push_back(std::move(job));
    }
  }
  if (stoppedMeanwhile) {
    release(job.key);
    failAll(*job.msg, job.receivers, "the transport is not running");
    return;
  }
  if (post) asio::post(io, [this] { drain(); });
}

void Impl::release(const std::string& key) {
  std::lock_guard lock(mutex);
  const auto it = gates.find(key);
  if (it == gates.end()) return;
  if (it->second.pending > 0) --it->second.pending;
  if (it->second.pending == 0 && it->second.downUntil <= platformNow()) gates.erase(it);
}

void Impl::drain() {
  {
    std::lock_guard lock(mutex);
    draining.swap(inbox);
  }
  std::vector<std::shared_ptr<Destination>> touched;
  for (auto& job : draining) {
    if (shuttingDown) {
      failJob(job, "the transport stopped");
      continue;
    }
    auto& d = destinations[job.key];
    if (!d) {
      d = std::make_shared<Destination>();
      d->key = job.key;
      d->urls = job.urls;
    }
    if (d->queue.empty()) touched.push_back(d);
    d->queue.push_back(std::move(job));
  }
  draining.clear();
  for (auto& d : touched) pump(d);
  if (destinations.size() > kSweepAbove) {
    const std::int64_t now = platformNow();
    for (auto it = destinations.begin(); it != destinations.end();) {
      const Destination& d = *it->second;
      if (d.queue.empty() && d.connections.empty() && d.downUntil <= now) {
        it = destinations.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Impl::pump(const std::shared_ptr<Destination>& d) {
  if (shuttingDown) {
    failQueue(*d, "the transport stopped");
    return;
  }
  if (d->connections.empty() && d->downUntil > platformNow()) {
    // Taken before the destination was found down.
    failQueue(*d, d->downReason);
    return;
  }
  bool connecting = false;
  for (std::size_t i = 0; i < d->connections.size() && !d->queue.empty(); ++i) {
    const auto c = d->connections[i];
    if (c->canTake()) {
      c->take(d->queue);
    } else if (c->state() == Outgoing::State::Connecting) {
      connecting = true;
    }
  }
  // One more connection while requests wait and none is coming up.
  if (!d->queue.empty() && !connecting &&
      d->connections.size() < options.connectionsPerDestination) {
    auto c = std::make_shared<Outgoing>(*this, d);
    d->connections.push_back(c);
    c->connect();
  }
  forgetIfUnused(d);
}

void Impl::forgetIfUnused(const std::shared_ptr<Destination>& d) {
  if (!d->queue.empty() || !d->connections.empty() || d->downUntil > platformNow()) return;
  const auto it = destinations.find(d->key);
  if (it != destinations.end() && it->second == d) destinations.erase(it);
}

void Impl::connectFailed(const std::shared_ptr<Destination>& d, const std::string& reason) {
  // Other connections, working or still coming up, take the queue.
  if (!d->connections.empty()) return;
  d->downUntil = platformNow() + options.failFastMillis;
  d->downReason = reason;
  {
    std::lock_guard lock(mutex);
    const auto it = gates.find(d->key);
    if (it != gates.end()) {
      it->second.downUntil = d->downUntil;
      it->second.downReason = reason;
    }
  }
  failQueue(*d, reason);
  forgetIfUnused(d);
}

void Impl::succeeded(Job& job) {
  bump(counters.delivered);
  release(job.key);
}

void Impl::failJob(Job& job, std::string_view reason) {
  release(job.key);
  failAll(*job.msg, job.receivers, reason);
}

void Impl::failQueue(Destination& d, std::string_view reason) {
  // Failing a message may queue new ones elsewhere, never on `d` directly.
  std::deque<Job> jobs;
  jobs.swap(d.queue);
  const std::string why(reason);
  for (auto& job : jobs) failJob(job, why);
}

void Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (shuttingDown || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly.
      complain(fmt::format("accepting a connection failed: {}", ec.message()));
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](const error_code& e) {
        if (!e && !shuttingDown) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Impl::admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  const auto address = remote.address();
  const std::string peer = formatHostPort(address.to_string(), remote.port());
  NetworkList::Bytes bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
  }
  if (!allow.contains(bytes)) {
    bump(counters.connectionsRefused);
    complain(fmt::format("refused a connection from {}: not in the allowed networks ({})", peer,
                         joined(allow.texts(), ", ")));
    socket.close(ec);
    return;
  }
  if (sessions.size() >= options.maxConnections) {
    bump(counters.connectionsRefused);
    complain(fmt::format("turned away a connection from {}: {} connections are open", peer,
                         sessions.size()));
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(kBusy), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Incoming>(*this, std::move(socket), peer);
  sessions.emplace(session.get(), session);
  session->start();
}

void Impl::complain(std::string line) {
  if (auto admitted = limiter.admit(std::move(line))) platform->report(*admitted);
}

void Impl::onOutcome(const std::string& peer, const RequestOutcome& outcome) {
  if (outcome.status == 200) {
    bump(counters.requestsAccepted);
    return;
  }
  bump(counters.requestsRejected);
  complain(
      fmt::format("answered a request from {} with {}: {}", peer, outcome.status, outcome.reason));
}

// ---- Public face -------------------------------------------------------------

HttpTransport::HttpTransport(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() { impl_->stop(); }

void HttpTransport::bind() { impl_->bind(); }

std::string HttpTransport::listenAddress() const { return impl_->listenText; }

std::vector<std::string> HttpTransport::localAddresses() const {
  if (impl_->bound) return {impl_->publicUrl};
  if (!impl_->options.publicUrl.empty()) return {impl_->options.publicUrl};
  return {};
}

std::string HttpTransport::defaultPlatformName() const {
  const auto url = parseUrl(impl_->publicUrl);
  if (!url) return {};
  return fmt::format("{}/VEMO", url->hostHeader());
}

void HttpTransport::start(runtime::TransportHost& platform) { impl_->start(platform); }

void HttpTransport::stop() { impl_->stop(); }

void HttpTransport::send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
                         std::string platform) {
  impl_->send(std::move(msg), std::move(receivers), platform);
}

HttpTransport::Stats HttpTransport::stats() const {
  const auto& c = impl_->counters;
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  Stats s;
  s.delivered = get(c.delivered);
  s.failed = get(c.failed);
  s.failedFast = get(c.failedFast);
  s.connectAttempts = get(c.connectAttempts);
  s.connectFailures = get(c.connectFailures);
  s.retried = get(c.retried);
  s.requestsAccepted = get(c.requestsAccepted);
  s.requestsRejected = get(c.requestsRejected);
  s.connectionsRefused = get(c.connectionsRefused);
  return s;
}

const HttpTransport::Options& HttpTransport::options() const noexcept { return impl_->options; }

}  // namespace vemo::transport::http
