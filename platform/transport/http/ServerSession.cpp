// Asio's handlers use a thread fence that ThreadSanitizer does not model;
// GCC says so for every instantiation. The fence is not what keeps this
// file's data safe (the I/O thread does).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/http/ServerSession.h"

#include <fmt/format.h>

#include <utility>

#include "transport/http/Listener.h"
#include "transport/http/SocketError.h"

namespace vemo::transport::http {
namespace {

// How long a closing connection keeps reading what the peer still sends,
// so that the peer reads the last answer before the connection resets.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

ServerSession::ServerSession(Listener& listener, tcp::socket socket, std::string peer)
    : listener_(listener),
      socket_(std::move(socket)),
      deadline_(listener.io()),
      peer_(peer),
      connection_(
          listener.platform(), listener.limits(), std::move(peer),
          [this](const RequestOutcome& o) { listener_.onOutcome(peer_, o); }, &listener.repeats()) {
}

void ServerSession::start() {
  // Answers are written at once where the socket takes them (write).
  error_code ignored;
  socket_.non_blocking(true, ignored);
  restartTimer(false);
  read();
}

void ServerSession::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  deadline_.cancel();
  listener_.forget(this);
}

void ServerSession::restartTimer(bool midRequest) {
  const auto& o = listener_.options();
  const auto span = midRequest ? o.requestReadTimeoutMillis : listener_.idleTimeoutMillis();
  // Busy too while an answer waits to be written: it becomes idle once
  // written, and is not closed to make room before that.
  if (midRequest || !out_.empty()) {
    markBusy();
  } else {
    markIdle();
  }
  readDue_ = SteadyClock::now() + millis(span);
  setDeadline(readDue_);
}

void ServerSession::setDeadline(SteadyTime t) {
  // Most moves need no new wait, and so no new reference to this session.
  if (deadline_.moveLater(t)) return;
  deadline_.set(t, shared_from_this(), [this] { expire(); });
}

void ServerSession::markBusy() {
  if (busy_) return;
  busy_ = true;
  listener_.busy(this);
}

void ServerSession::markIdle() {
  busy_ = false;
  listener_.idle(this);
}

void ServerSession::read() {
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(buffer_),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
}

void ServerSession::onRead(const error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    if (expired_ && ec == asio::error::operation_aborted) {
      // The read timeout: tell the peer, then close.
      listener_.complain(fmt::format("a request from {} did not arrive within {} ms", peer_,
                                     listener_.options().requestReadTimeoutMillis));
      connection_.timedOut(out_);
      write(false);
      return;
    }
    if (connection_.midRequest()) {
      listener_.complain(fmt::format("the connection from {} ended in the middle of a request: {}",
                                     peer_, describe(ec)));
    }
    close();
    return;
  }
  const bool wasMid = connection_.midRequest();
  const std::uint64_t before = connection_.answered();
  connection_.receive(std::string_view(buffer_.data(), n), out_, false);
  const bool mid = connection_.midRequest();
  if (mid != wasMid || connection_.answered() != before) restartTimer(mid);
  if (connection_.hasTaken()) {
    // The messages go to the platform with those of the other connections
    // read in this round, and the answers after them.
    listener_.deliverLater(shared_from_this());
    return;
  }
  afterReceive();
}

void ServerSession::afterReceive(bool inRound) {
  if (closed_) return;
  if (!out_.empty()) {
    write(inRound);
  } else if (connection_.closing()) {
    close();
  } else {
    read();
  }
}

void ServerSession::write(bool inRound) {
  writing_ = true;
  markBusy();
  setDeadline(SteadyClock::now() + millis(listener_.options().requestReadTimeoutMillis));
  // Answers are short: the socket nearly always takes them whole, and then
  // the session goes on without a completion through the I/O loop. What it
  // does not take is written as the socket drains.
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again && (ec || n == out_.size())) {
    if (inRound && !ec) {
      written_ = true;
    } else {
      onWritten(ec);
    }
    return;
  }
  asio::async_write(
      socket_, asio::buffer(out_) + (ec ? 0 : n),
      [self = shared_from_this()](const error_code& e, std::size_t) { self->onWritten(e); });
}

void ServerSession::readOn() {
  if (!std::exchange(written_, false)) return;
  onWritten({});
}

void ServerSession::onWritten(const error_code& ec) {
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
  if (!connection_.midRequest()) markIdle();
  setDeadline(readDue_);
  read();
}

void ServerSession::linger() {
  lingering_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(SteadyClock::now() + kLinger);
  discard();
}

void ServerSession::discard() {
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
std::size_t ServerSession::lingerLimit() const {
  const auto& o = listener_.options();
  return o.maxBodyBytes + o.maxHeaderBytes + (std::size_t{1} << 20);
}

void ServerSession::expire() {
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

}  // namespace vemo::transport::http
