// The sending side of the transport: messages by destination (a receiver's
// address list), each destination's queue and connections, fail-fast, and
// the bounds on what waits to be sent.
//
// `send` encodes a message on the sender's thread and hands it to the I/O
// thread; there each destination's queue feeds its connections. A
// destination that could not be reached is not tried again for
// `failFastMillis` of the platform's clock: messages to it fail back at
// once, and sending threads learn so without taking the lock. With a
// delivery timeout, such a destination's messages are held instead and
// tried again after growing pauses, each until its time is up. Bounds:
// `queueLimit` messages per destination, and in all `maxDestinations`,
// `maxOutgoingConnections` (past it the least recently used idle
// connection closes) and `maxQueuedBytes`; past one, messages fail back at
// once with a reason naming it. Only addresses in the allowed networks are
// connected to.
//
// Thread-safety: `send` from any thread; `start` and `stopAccepting` from
// the controlling thread; everything else on the I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transport/http/Address.h"
#include "transport/http/Beast.h"
#include "transport/http/ClientConnection.h"
#include "transport/http/Counters.h"
#include "transport/http/HttpTransport.h"
#include "transport/http/Job.h"

namespace vemo::runtime {
class TransportHost;
}

namespace vemo::transport::http {

class ClientSocket;

inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// What the I/O thread knows of one destination.
struct Destination {
  std::string key;
  std::shared_ptr<const std::vector<Url>> urls;
  std::deque<Job> queue;
  std::vector<std::shared_ptr<ClientSocket>> connections;
  std::size_t preferred = 0;  // the URL that last took a connection
  std::int64_t downUntil = kNever;
  std::string downReason;
  // While messages are held for another try: why the last one failed, the
  // pause before the next, and its timer (armed while `waiting`).
  std::string heldReason;
  std::int64_t backoffMillis = 0;
  std::unique_ptr<asio::steady_timer> retry;
  bool waiting = false;
};

class Outbox {
 public:
  Outbox(const HttpTransport::Options& options, const NetworkList& allow, Counters& counters,
         asio::io_context& io);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Controlling thread. `selfUrl` goes in the received stamps.
  void start(runtime::TransportHost& platform, std::string selfUrl);
  // Messages sent from now on fail back at once.
  void stopAccepting();
  // Whether every message taken has been answered or failed back.
  bool idle() const;

  // Any thread.
  void send(std::unique_ptr<lang::acl::ACLMessage> msg, std::vector<core::AID> receivers,
            std::string_view platformName);

  // I/O thread.
  // Gives queued messages of `d` to its connections, opening one if needed.
  void pump(const std::shared_ptr<Destination>& d);
  // Carries out what a connection of `d` decided.
  void settle(const std::shared_ptr<Destination>& d, ClientEvents& events);
  // Fails everything queued or under way: the transport stops.
  void shutdown();
  // Whether a peer at `address` may be talked to.
  bool allowed(const asio::ip::address& address) const;
  const NetworkList& allow() const noexcept { return allow_; }
  // For ClientSocket: one of its connections closed.
  void connectionClosed() noexcept { setGauge(counters_.connectionsOut, --connections_); }
  bool shuttingDown() const noexcept { return shuttingDown_; }
  Counters& counters() noexcept { return counters_; }

 private:
  std::int64_t platformNow() const;
  void failAll(const lang::acl::ACLMessage& msg, const std::vector<core::AID>& receivers,
               std::string_view reason);
  // Takes `messages` answered or failed messages to `key` and their
  // bytes off the bounds.
  void release(const std::string& key, std::size_t bytes, std::size_t messages = 1);
  bool makeRoomForConnection();
  void hold(const std::shared_ptr<Destination>& d, const std::string& reason);
  void expireHeld(Destination& d);
  void scheduleRetry(const std::shared_ptr<Destination>& d);
  void drain();
  void connectFailed(const std::shared_ptr<Destination>& d, const std::string& reason);
  void failJob(Job& job, std::string_view reason);
  void failQueue(Destination& d, std::string_view reason);
  void forgetIfUnused(const std::shared_ptr<Destination>& d);

  // What senders know of one destination; guarded by mutex_.
  struct Gate {
    std::shared_ptr<const std::vector<Url>> urls;
    std::size_t pending = 0;  // messages taken and not yet answered or failed
    std::int64_t downUntil = kNever;
    std::string downReason;
  };

  const std::uint64_t id_;
  const HttpTransport::Options& options_;
  const NetworkList& allow_;
  std::string selfUrl_;
  // Message ids: a random prefix of this outbox, then a count.
  std::string idPrefix_;
  std::atomic<std::uint64_t> nextMessage_{0};
  ClientSettings client_;
  Counters& counters_;
  asio::io_context& io_;
  runtime::TransportHost* platform_ = nullptr;

  // Shared with senders.
  mutable std::mutex mutex_;
  std::vector<Job> inbox_;
  std::unordered_map<std::string, Gate> gates_;
  std::size_t queuedBytes_ = 0;     // of the messages taken and not yet answered or failed
  std::size_t queuedMessages_ = 0;  // those messages: the sum of the gates' `pending`
  bool accepting_ = false;

  // I/O thread only.
  std::vector<Job> draining_;
  std::unordered_map<std::string, std::shared_ptr<Destination>> destinations_;
  std::size_t connections_ = 0;  // outgoing, open or coming up
  bool shuttingDown_ = false;
};

}  // namespace vemo::transport::http
