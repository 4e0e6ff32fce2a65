// Asio's handlers use a thread fence that ThreadSanitizer does not model;
// GCC says so for every instantiation. The fence is not what keeps this
// file's data safe (the I/O thread does).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/http/ClientSocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "transport/http/Outbox.h"
#include "transport/http/SocketError.h"

namespace vemo::transport::http {
namespace {

// Uses of connections on this I/O thread, in order.
std::uint64_t nextUse() noexcept {
  // Starts at 1, so a lastUsed_ of 0 marks a connection that has neither taken requests nor
  // received bytes.
  thread_local std::uint64_t uses = 0;
  return ++uses;
}

}  // namespace

ClientSocket::ClientSocket(asio::io_context& io, Outbox& outbox,
                           std::shared_ptr<Destination> destination, const ClientSettings& settings)
    : outbox_(outbox),
      dest_(std::move(destination)),
      core_(settings, dest_->urls, dest_->preferred),
      socket_(io),
      resolver_(io),
      deadline_(io) {}

std::int64_t ClientSocket::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// The core raises its attempt number from 0 to 1 while attempt_ is still 0; settle sees the
// difference and starts the resolve.
void ClientSocket::connect() {
  core_.connect(now());
  ClientEvents none;
  settle(none);
}

// Recording the new number first makes handlers of the previous attempt stale: each carries the
// number it was started with and returns when the two differ.
void ClientSocket::startAttempt() {
  attempt_ = core_.attempt();
  error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
  const Url& url = core_.url();
  resolver_.async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service,
                          [self = shared_from_this(), attempt = attempt_](
                              const error_code& ec, const tcp::resolver::results_type& results) {
                            self->onResolved(attempt, ec, results);
                          });
}

void ClientSocket::onResolved(std::uint64_t attempt, const error_code& ec,
                              const tcp::resolver::results_type& results) {
  // Cancelling does not recall a handler already queued, so a result of attempt 1 can still turn
  // up during attempt 2.
  if (closed_ || attempt != attempt_) return;
  if (ec) {
    // With two URLs, the first failure moves the core to attempt 2, which settle starts; the
    // second closes it and sets `unreachable`.
    ClientEvents events;
    core_.connectFailed(fmt::format("cannot resolve {}: {}", core_.url().host, ec.message()), now(),
                        events);
    settle(events);
    return;
  }
  // Only peers in the allowed networks.
  std::vector<tcp::endpoint> endpoints;
  // The check is on resolved addresses, not the name, so a host with addresses inside and outside
  // the networks is tried only at those inside.
  for (const auto& entry : results) {
    if (outbox_.allowed(entry.endpoint().address())) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    ClientEvents events;
    const std::string address = results.empty() ? std::string("nothing")
                                                : results.begin()->endpoint().address().to_string();
    core_.connectFailed(fmt::format("{} is {}, outside the allowed networks ({})", core_.url().host,
                                    address, fmt::join(outbox_.allow().texts(), ", ")),
                        now(), events);
    settle(events);
    return;
  }
  asio::async_connect(
      socket_, endpoints,
      [self = shared_from_this(), attempt](const error_code& e, const tcp::endpoint&) {
        self->onConnected(attempt, e);
      });
}

void ClientSocket::onConnected(std::uint64_t attempt, const error_code& ec) {
  if (closed_ || attempt != attempt_) return;
  ClientEvents events;
  if (ec) {
    error_code ignored;
    socket_.close(ignored);
    core_.connectFailed(describe(ec), now(), events);
  } else {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    core_.connected(now());
    // Later connections to this destination start at the URL that worked.
    dest_->preferred = core_.urlIndex();
  }
  settle(events);
}

// Call only when canTake() holds: it is false while a write is under way, which keeps writeBuf_
// from being cleared under that write.
void ClientSocket::take(std::deque<Job>& queue) {
  lastUsed_ = nextUse();
  writeBuf_.clear();
  core_.take(queue, now(), writeBuf_);
  asio::async_write(
      socket_, asio::buffer(writeBuf_),
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  if (!reading_) readMore();
  // The first request on an idle connection swaps the idle deadline for the request one, by
  // default 20000 ms for 5000, so the timer has to be set again.
  deadline_.set(SteadyTime(millis(core_.deadline())), shared_from_this(), [this] { onExpired(); });
}

void ClientSocket::onWritten(const error_code& ec) {
  core_.written();
  if (closed_) return;
  if (ec) {
    ClientEvents events;
    core_.lost(describe(ec), false, now(), events);
    settle(events);
    return;
  }
  // Answers may arrive before the write completes, when canTake() is still false; requests queued
  // meanwhile are picked up here.
  if (core_.canTake() && !dest_->queue.empty()) outbox_.pump(dest_);
}

void ClientSocket::readMore() {
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(readBuf_),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
}

void ClientSocket::onRead(const error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  ClientEvents events;
  if (ec) {
    // End of stream is told apart because it can complete an answer whose body has no stated
    // length.
    core_.lost(describe(ec), ec == asio::error::eof, now(), events);
  } else {
    lastUsed_ = nextUse();
    core_.received(std::string_view(readBuf_.data(), n), now(), events);
  }
  settle(events);
}

void ClientSocket::onExpired() {
  if (closed_) return;
  ClientEvents events;
  core_.expire(now(), events);
  settle(events);
}

void ClientSocket::abort(std::string_view reason) {
  ClientEvents events;
  core_.abort(reason, events);
  settle(events);
}

void ClientSocket::settle(ClientEvents& events) {
  // closeSocket drops the destination's reference, which may be the last one besides this.
  auto keep = shared_from_this();
  switch (core_.state()) {
    case ClientConnection::State::Closed:
      closeSocket();
      break;
    case ClientConnection::State::Connecting:
      if (core_.attempt() != attempt_) startAttempt();
      break;
    case ClientConnection::State::Open:
      // An idle connection has no read pending, so a close by the peer shows only at the next use,
      // where the core's retry rule applies.
      if (!reading_ && core_.awaitingAnswers()) readMore();
      break;
  }
  if (!closed_) {
    deadline_.set(SteadyTime(millis(core_.deadline())), keep, [this] { onExpired(); });
  }
  const bool quiet = events.delivered.empty() && events.failed.empty() && events.requeued.empty() &&
                     !events.unreachable;
  // Nothing to report and no room for more: the outbox has nothing to do.
  if (quiet && !closed_ && !(core_.canTake() && !dest_->queue.empty())) return;
  outbox_.settle(dest_, events);
}

// Meant for a connection with nothing under way: the events are dropped, so a request in flight
// would vanish unreported.
void ClientSocket::close() {
  ClientEvents events;
  core_.abort("closed to make room for another connection", events);
  closeSocket();
}

void ClientSocket::closeSocket() {
  if (closed_) return;
  // Set before cancelling, so that handlers ending with an error return early and the outbox
  // counts the closing once.
  closed_ = true;
  outbox_.connectionClosed();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  resolver_.cancel();
  deadline_.cancel();
  auto& all = dest_->connections;
  // Comes last, since the object may be destroyed once its entry is gone.
  all.erase(std::remove(all.begin(), all.end(), shared_from_this()), all.end());
}

}  // namespace vemo::transport::http
