// The sending side of one outgoing HTTP connection, without its socket:
// which URL to connect to, the requests to write, what the answers that
// come back mean, and when time is up. Bytes and times go in; bytes to
// write and the outcome of each request come out. ClientSocket drives it
// over a real socket; tests drive it directly on a manual clock.
//
// Its rules:
// - Connecting tries the destination's URLs in turn, starting at the one
//   that last worked, each for at most `connectTimeoutMillis`; when none
//   can be reached the destination is unreachable, with every URL's error.
// - Requests are pipelined: up to `pipelineDepth` unanswered at a time,
//   written together, answered in order. 200 delivers, another final
//   status fails the request with the status and the answer's first line.
// - The request timeout runs from the first write on an empty pipeline and
//   restarts at each answer; when it passes, every unanswered request fails.
//   A request that fails once written says that it may still arrive.
//   An open connection unused for `idleMillis` closes.
// - A connection that fails after it has carried an answer may just have
//   been closed by the peer as idle: requests that got no byte of answer
//   go once more, on a fresh connection (each request at most once).
//   Requests on a fresh connection, and one whose answer had begun, fail.
// - An answer that closes the connection sends the requests behind it
//   again, as if never sent (the peer has not read them).
//
// Not thread-safe: one connection, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http/Address.h"
#include "transport/http/Job.h"
#include "vemo/export.h"

namespace vemo::transport::http {

struct ClientSettings {
  std::int64_t connectTimeoutMillis = 2000;
  std::int64_t requestTimeoutMillis = 5000;
  std::int64_t idleMillis = 20000;
  std::size_t pipelineDepth = 512;
};

// What one step of a connection decided, for its owner to carry out.
struct ClientEvents {
  std::vector<Job> delivered;
  std::vector<std::pair<Job, std::string>> failed;  // with the reason
  // Requests for the front of the destination's queue, in order.
  std::deque<Job> requeued;
  // Of `requeued`, those sent again after a reused connection failed.
  std::uint64_t retried = 0;
  // Set when no URL could be connected to: why, for every URL.
  std::optional<std::string> unreachable;
};

class VEMO_EXPORT ClientConnection {
 public:
  enum class State : std::uint8_t { Connecting, Open, Closed };

  // `urls` has at least one entry; `preferred` is the index to try first.
  ClientConnection(const ClientSettings& settings, std::shared_ptr<const std::vector<Url>> urls,
                   std::size_t preferred);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  State state() const noexcept { return state_; }
  // The URL to connect to, or connected to.
  const Url& url() const { return (*urls_)[index_]; }
  std::size_t urlIndex() const noexcept { return index_; }
  // Counts connection attempts: it changes when another URL is to be tried.
  std::uint64_t attempt() const noexcept { return attempt_; }
  // When `expire` has something to do (milliseconds of the caller's clock).
  std::int64_t deadline() const noexcept { return deadline_; }
  // Whether the answers of written requests are awaited.
  bool awaitingAnswers() const noexcept { return !inflight_.empty(); }
  std::size_t inflight() const noexcept { return inflight_.size(); }
  // Whether it can take more requests now.
  bool canTake() const noexcept;

  // Starts connecting to url().
  void connect(std::int64_t now);
  // The attempt at url() failed: tries the next URL, or gives up.
  void connectFailed(std::string_view error, std::int64_t now, ClientEvents& events);
  void connected(std::int64_t now);

  // Takes queued requests, as many as the pipeline has room for, and
  // appends them to `out`, to be written in one go.
  void take(std::deque<Job>& queue, std::int64_t now, std::string& out);
  // What `take` appended has been written.
  void written() noexcept { writing_ = false; }

  // Bytes of answers received.
  void received(std::string_view bytes, std::int64_t now, ClientEvents& events);
  // The connection broke (`error` says how), or, with `endOfStream`, the
  // peer closed it.
  void lost(std::string_view error, bool endOfStream, std::int64_t now, ClientEvents& events);
  // Time has come to `now`: acts on a deadline that has passed.
  void expire(std::int64_t now, ClientEvents& events);
  // Closes now, failing requests under way with `reason`.
  void abort(std::string_view reason, ClientEvents& events);

 private:
  struct Answers;
  bool answered(ClientEvents& events, std::int64_t now);
  void fail(std::string_view why, bool mayRetry, ClientEvents& events);
  void noteError(std::string_view error);

  ClientSettings settings_;
  std::shared_ptr<const std::vector<Url>> urls_;
  std::unique_ptr<Answers> answers_;
  State state_ = State::Connecting;
  std::size_t first_ = 0;  // the URL tried first
  std::size_t index_ = 0;
  std::size_t tried_ = 0;
  std::uint64_t attempt_ = 0;
  std::int64_t deadline_ = 0;
  std::string errors_;
  bool reused_ = false;  // an answer came on this connection
  bool writing_ = false;
  bool noMore_ = false;  // the peer closes: no more requests on it
  std::deque<Job> inflight_;
};

}  // namespace vemo::transport::http
