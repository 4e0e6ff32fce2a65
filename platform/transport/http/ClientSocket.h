// One outgoing connection over a real socket: resolves and connects, writes
// what its ClientConnection asks to, feeds it the answers and the time, and
// hands what it decides to the outbox.
//
// Not thread-safe: lives on the transport's I/O thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http/Beast.h"
#include "transport/http/ClientConnection.h"
#include "transport/http/Deadline.h"

namespace vemo::transport::http {

class Outbox;
struct Destination;

class ClientSocket : public std::enable_shared_from_this<ClientSocket> {
 public:
  ClientSocket(asio::io_context& io, Outbox& outbox, std::shared_ptr<Destination> destination,
               const ClientSettings& settings);

  ClientConnection::State state() const noexcept { return core_.state(); }
  bool canTake() const noexcept { return core_.canTake(); }

  void connect();
  // Writes as many queued requests as the pipeline has room for.
  void take(std::deque<Job>& queue);
  // The transport stops: requests under way fail with `reason`.
  void abort(std::string_view reason);
  // Open with nothing under way.
  bool idle() const noexcept {
    return core_.state() == ClientConnection::State::Open && !core_.awaitingAnswers();
  }
  // When it last took requests or got answers, as a count of such uses on
  // this thread (a clock's millisecond would tie uses close together).
  std::uint64_t lastUsed() const noexcept { return lastUsed_; }
  // Closes an idle connection, to make room for another.
  void close();

 private:
  static std::int64_t now();
  void startAttempt();
  void onResolved(std::uint64_t attempt, const error_code& ec,
                  const tcp::resolver::results_type& results);
  void onConnected(std::uint64_t attempt, const error_code& ec);
  void onWritten(const error_code& ec);
  void readMore();
  void onRead(const error_code& ec, std::size_t n);
  void onExpired();
  // Carries out what the connection decided, then tells the outbox.
  void settle(ClientEvents& events);
  void closeSocket();

  static constexpr std::size_t kReadChunk = 16 * 1024;

  Outbox& outbox_;
  std::shared_ptr<Destination> dest_;
  ClientConnection core_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  Deadline deadline_;
  std::uint64_t attempt_ = 0;  // of the resolve or connect under way
  std::uint64_t lastUsed_ = 0;
  bool reading_ = false;
  bool closed_ = false;
  std::string writeBuf_;
  std::array<char, kReadChunk> readBuf_{};
};

}  // namespace vemo::transport::http
