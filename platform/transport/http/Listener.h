// The receiving side of the transport: the listening socket, admission of
// peers (only from the allowed networks; at most `maxConnections` at a
// time and `maxConnectionsPerPeer` from one address, idle connections
// giving way to newcomers, see Admission; a newcomer with no room is
// answered 503 and closed), and the sessions of the connections taken.
// Diagnostics about what peers do are limited to a few lines a second.
//
// Thread-safety: `bind` and the accessors from the controlling thread
// (before `start`); everything else on the I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/http/Address.h"
#include "transport/http/Admission.h"
#include "transport/http/Beast.h"
#include "transport/http/Counters.h"
#include "transport/http/Deadline.h"
#include "transport/http/HttpTransport.h"
#include "transport/http/RepeatFilter.h"
#include "transport/http/ServerConnection.h"

namespace vemo::runtime {
class TransportHost;
}

namespace vemo::transport::http {

class ServerSession;

class Listener {
 public:
  Listener(const HttpTransport::Options& options, const NetworkList& allow, Counters& counters,
           asio::io_context& io);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket. Throws std::runtime_error naming the
  // address when it cannot listen.
  void bind();
  bool bound() const noexcept { return bound_; }
  const std::string& listenText() const noexcept { return listenText_; }
  const std::string& publicUrl() const noexcept { return publicUrl_; }

  // I/O thread.
  void start(runtime::TransportHost& platform);
  // Closes the listening socket and every session.
  void shutdown();
  // Closes the listening socket (before `start`).
  void close();

  // For sessions.
  asio::io_context& io() const noexcept { return io_; }
  const HttpTransport::Options& options() const noexcept { return options_; }
  const ServerLimits& limits() const noexcept { return limits_; }
  runtime::TransportHost& platform() const noexcept { return *platform_; }
  void complain(std::string line);
  void onOutcome(const std::string& peer, const RequestOutcome& outcome);
  void forget(ServerSession* session);
  // A session waits for a request (idle: it may be closed to make room),
  // or has one under way or its answer to write (busy).
  void idle(ServerSession* session);
  void busy(ServerSession* session);
  // How long a session that falls idle now may stay idle.
  std::int64_t idleTimeoutMillis() const noexcept { return admission_.idleTimeoutMillis(); }
  RepeatFilter& repeats() noexcept { return repeats_; }
  // A session has taken messages: they go to the platform together with
  // those of the other sessions read in the same round of the I/O loop,
  // and then each session carries on.
  void deliverLater(std::shared_ptr<ServerSession> session);

 private:
  // At most `perSecond` lines a second; the next line let through tells
  // how many were held back.
  class ComplaintLimiter {
   public:
    explicit ComplaintLimiter(unsigned perSecond) : perSecond_(perSecond) {}
    std::optional<std::string> admit(std::string line);

   private:
    unsigned perSecond_;
    SteadyTime windowStart_{};
    unsigned inWindow_ = 0;
    std::uint64_t held_ = 0;
  };

  void accept();
  void admit(tcp::socket socket);
  void deliverWaiting();
  void readOn();

  const HttpTransport::Options& options_;
  Counters& counters_;
  asio::io_context& io_;
  const NetworkList& allow_;
  RepeatFilter repeats_;
  ServerLimits limits_;
  runtime::TransportHost* platform_ = nullptr;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::string listenText_;
  std::string publicUrl_;
  bool bound_ = false;
  bool shuttingDown_ = false;
  std::unordered_map<ServerSession*, std::shared_ptr<ServerSession>> sessions_;
  // Sessions whose messages wait for the end of the round (deliverLater).
  std::vector<std::shared_ptr<ServerSession>> waiting_;
  // waiting_'s other storage, swapped in at each round.
  std::vector<std::shared_ptr<ServerSession>> spare_;
  // Sessions of rounds whose answers went out at once, to read on (readOn),
  // and that list's other storage.
  std::vector<std::shared_ptr<ServerSession>> readers_;
  std::vector<std::shared_ptr<ServerSession>> readersSpare_;
  Admission admission_;  // of the sessions, by their address
  ComplaintLimiter limiter_;
};

}  // namespace vemo::transport::http
