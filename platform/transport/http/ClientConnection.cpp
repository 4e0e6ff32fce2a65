// The rules of one outgoing connection (see ClientConnection.h).
#include "transport/http/ClientConnection.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "transport/http/Beast.h"
#include "values/Ascii.h"

namespace vemo::transport::http {
namespace {

// Sizes of answers this side reads.
constexpr std::uint32_t kAnswerHeaderLimit = 8 * 1024;
constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;
// Longest reason taken from an answer's body.
constexpr std::size_t kMaxAnswerReason = 200;

using Answer = bhttp::response<bhttp::string_body>;

// The first line of an answer's body (or its reason phrase), printable.
std::string answerReason(const Answer& answer) {
  std::string_view text = answer.body();
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) text = answer.reason();
  if (text.empty()) return "no reason given";
  return ascii::oneLine(text, kMaxAnswerReason);
}

}  // namespace

// The answers being read: bytes not parsed yet, and the answer under way.
struct ClientConnection::Answers {
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;

  bool begun() const { return (parser && parser->got_some()) || buffer.size() > 0; }
};

ClientConnection::ClientConnection(const ClientSettings& settings,
                                   std::shared_ptr<const std::vector<Url>> urls,
                                   std::size_t preferred)
    : settings_(settings), urls_(std::move(urls)), answers_(std::make_unique<Answers>()) {
  if (settings_.pipelineDepth == 0) settings_.pipelineDepth = 1;
  first_ = urls_->empty() ? 0 : preferred % urls_->size();
  index_ = first_;
}

ClientConnection::~ClientConnection() = default;

bool ClientConnection::canTake() const noexcept {
  return state_ == State::Open && !writing_ && !noMore_ &&
         inflight_.size() < settings_.pipelineDepth;
}

void ClientConnection::connect(std::int64_t now) {
  state_ = State::Connecting;
  tried_ = 0;
  index_ = first_;
  ++attempt_;
  deadline_ = now + settings_.connectTimeoutMillis;
}

void ClientConnection::noteError(std::string_view error) {
  if (!errors_.empty()) errors_ += "; ";
  fmt::format_to(std::back_inserter(errors_), "{} ({})", error, url().text);
}

void ClientConnection::connectFailed(std::string_view error, std::int64_t now,
                                     ClientEvents& events) {
  if (state_ != State::Connecting) return;
  noteError(error);
  ++tried_;
  if (tried_ >= urls_->size()) {
    state_ = State::Closed;
    events.unreachable = fmt::format("platform unreachable: {}", errors_);
    return;
  }
  index_ = (first_ + tried_) % urls_->size();
  ++attempt_;
  deadline_ = now + settings_.connectTimeoutMillis;
}

void ClientConnection::connected(std::int64_t now) {
  if (state_ != State::Connecting) return;
  state_ = State::Open;
  deadline_ = now + settings_.idleMillis;
}

void ClientConnection::take(std::deque<Job>& queue, std::int64_t now, std::string& out) {
  if (!canTake()) return;
  const Url& to = url();
  const bool wasEmpty = inflight_.empty();
  while (!queue.empty() && inflight_.size() < settings_.pipelineDepth) {
    Job& job = queue.front();
    fmt::format_to(std::back_inserter(out),
                   "POST {} HTTP/1.1\r\nHost: {}\r\nCache-Control: no-cache\r\n"
                   "Mime-Version: 1.0\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                   to.target, to.hostHeader(), job.contentType, job.body.size());
    out += job.body;
    inflight_.push_back(std::move(job));
    queue.pop_front();
  }
  if (wasEmpty && !inflight_.empty()) deadline_ = now + settings_.requestTimeoutMillis;
  writing_ = true;
}

void ClientConnection::received(std::string_view bytes, std::int64_t now, ClientEvents& events) {
  if (state_ != State::Open) return;
  auto& buffer = answers_->buffer;
  auto& parser = answers_->parser;
  const auto room = buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  while (state_ == State::Open && buffer.size() > 0) {
    if (inflight_.empty()) {
      // Bytes nobody asked for: the connection cannot be trusted.
      fail("an answer that no request asked for", false, events);
      return;
    }
    if (!parser) {
      parser.emplace();
      parser->header_limit(kAnswerHeaderLimit);
      parser->body_limit(kAnswerBodyLimit);
      parser->eager(true);
    }
    error_code e;
    const std::size_t used = parser->put(buffer.data(), e);
    buffer.consume(used);
    if (e == bhttp::error::need_more) break;
    if (e) {
      fail(fmt::format("unreadable answer: {}", e.message()), false, events);
      return;
    }
    if (!parser->is_done()) {
      if (used == 0) break;
      continue;
    }
    if (parser->get().result_int() / 100 == 1) {
      parser.reset();  // an interim answer; the final one follows
      continue;
    }
    if (!answered(events, now)) return;
  }
  if (state_ == State::Open && inflight_.empty()) deadline_ = now + settings_.idleMillis;
}

// The front request has its answer. Returns false when the connection
// closed as a result.
bool ClientConnection::answered(ClientEvents& events, std::int64_t now) {
  auto& parser = answers_->parser;
  const auto& answer = parser->get();
  const unsigned status = answer.result_int();
  const bool keepAlive = answer.keep_alive();
  std::string reason = status == 200 ? std::string() : answerReason(answer);
  parser.reset();
  Job job = std::move(inflight_.front());
  inflight_.pop_front();
  reused_ = true;
  if (status == 200) {
    events.delivered.push_back(std::move(job));
  } else {
    events.failed.emplace_back(std::move(job), fmt::format("HTTP {}: {}", status, reason));
  }
  if (!inflight_.empty()) deadline_ = now + settings_.requestTimeoutMillis;
  if (keepAlive) return true;
  // The peer closes after this answer, so it has not read the requests
  // behind it: they go again, as if never sent.
  noMore_ = true;
  state_ = State::Closed;
  for (auto& j : inflight_) events.requeued.push_back(std::move(j));
  inflight_.clear();
  return false;
}

void ClientConnection::lost(std::string_view error, bool endOfStream, std::int64_t now,
                            ClientEvents& events) {
  if (state_ == State::Closed) return;
  if (state_ == State::Connecting) {
    connectFailed(error, now, events);
    return;
  }
  auto& parser = answers_->parser;
  if (endOfStream && parser && parser->got_some()) {
    // An answer whose body runs to the end of the connection.
    error_code e;
    parser->put_eof(e);
    if (!e && parser->is_done()) {
      if (!answered(events, now)) return;
      if (inflight_.empty()) {
        state_ = State::Closed;
        return;
      }
    }
  }
  fail(fmt::format("connection lost before an answer: {}", error), true, events);
}

// The connection failed with requests under way. Retries what the rules
// allow (`mayRetry`: the failure was not the requests' fault) and fails
// the rest with `why`.
void ClientConnection::fail(std::string_view why, bool mayRetry, ClientEvents& events) {
  const bool partialAnswer = answers_->begun();
  // The requests were written: whether the peer took them is not known.
  const std::string reason = fmt::format("{} ({}); the message may still arrive", why, url().text);
  std::deque<Job> jobs;
  jobs.swap(inflight_);
  state_ = State::Closed;
  std::size_t first = 0;
  if (partialAnswer && !jobs.empty()) {
    events.failed.emplace_back(std::move(jobs.front()), reason);
    first = 1;
  }
  for (std::size_t i = first; i < jobs.size(); ++i) {
    if (mayRetry && reused_ && !jobs[i].retried) {
      jobs[i].retried = true;
      ++events.retried;
      events.requeued.push_back(std::move(jobs[i]));
    } else {
      events.failed.emplace_back(std::move(jobs[i]), reason);
    }
  }
}

void ClientConnection::expire(std::int64_t now, ClientEvents& events) {
  if (state_ == State::Closed || now < deadline_) return;
  if (state_ == State::Connecting) {
    connectFailed(fmt::format("connect timeout after {} ms", settings_.connectTimeoutMillis), now,
                  events);
    return;
  }
  if (inflight_.empty()) {
    state_ = State::Closed;  // idle long enough
    return;
  }
  fail(fmt::format("timeout after {} ms", settings_.requestTimeoutMillis), false, events);
}

void ClientConnection::abort(std::string_view reason, ClientEvents& events) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  for (auto& job : inflight_) events.failed.emplace_back(std::move(job), std::string(reason));
  inflight_.clear();
}

}  // namespace vemo::transport::http
