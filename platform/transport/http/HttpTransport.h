// Messages between hosts over HTTP: each message is one POST of a
// multipart/mixed body (an XML envelope, then the ACL message in its string
// representation) to the receiving platform's address, answered 200 once
// that platform has taken it. doc/http-transport.md describes the wire.
//
// All network work runs on one I/O thread of the transport's own: `send`
// only encodes the message and hands it over, and incoming requests are
// parsed and delivered there, never on agent threads.
//
// Only peers in the networks of `allow` (default: loopback) are talked
// to, in both directions: messages to an address outside them fail back,
// and connections from outside are closed at accept.
//
// Sending: per destination (a receiver's address list), a kept-alive
// connection on which requests are pipelined: queued messages are written
// together, up to `pipelineDepth` unanswered at a time, and the next ones
// go as soon as answers come back. With one connection per destination
// (the default) messages reach each destination in the order they were
// sent. What cannot be delivered comes back to its sender as one failure
// notice naming all its receivers there. A destination that could not be
// reached is not tried again for `failFastMillis` of the platform's clock:
// messages to it fail back at once, unless `deliveryTimeoutMillis` holds
// them for another try. Each destination's queue holds at most
// `queueLimit` messages, and the bounds in all (destinations, connections,
// bytes) hold too; past one, messages fail back at once. Each message
// carries an id in its envelope's received stamp, so that a receiver drops
// one the retry on a reused connection sends again.
//
// Receiving: past `maxConnections` a new connection is answered 503 and
// closed; a message seen before (by its sender's URL and id) is answered
// 200 and not delivered again.
//
// Thread-safety: `send` and `stats` from any thread; `bind`, `start` and
// `stop` from one controlling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vemo/export.h"
#include "vemo/runtime/Transport.h"

namespace vemo::transport::http {

namespace detail {
struct HttpTransportImpl;
}

class VEMO_EXPORT HttpTransport final : public runtime::Transport {
 public:
  struct Options {
    // Where to listen: an address or host name, and a port (0: a free one).
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;
    // The address other hosts should use; empty: http://HOST:PORT/acc of
    // the listener (with this machine's name when listening on all
    // interfaces).
    std::string publicUrl;
    // Networks whose peers may connect (CIDR, or single addresses).
    std::vector<std::string> allow = {"127.0.0.0/8", "::1/128"};

    // Sending.
    std::int64_t connectTimeoutMillis = 2000;
    std::int64_t requestTimeoutMillis = 5000;
    std::int64_t failFastMillis = 1000;
    std::size_t queueLimit = 10000;
    // More than one connection may reorder messages to a destination.
    unsigned connectionsPerDestination = 1;
    // Requests written on a connection before their answers have come.
    std::size_t pipelineDepth = 512;
    // An unused outgoing connection is closed after this long (below the
    // usual server idle timeouts, so that it is rarely found closed).
    std::int64_t clientIdleMillis = 20000;
    // Bounds in all: destinations with messages waiting, outgoing
    // connections (past it the least recently used idle one closes), and
    // bytes of messages waiting to be sent. Past one, messages fail back
    // at once, with a reason naming the bound.
    std::size_t maxDestinations = 1024;
    std::size_t maxOutgoingConnections = 256;
    std::size_t maxQueuedBytes = std::size_t{64} << 20;
    // How long messages to a destination that refuses connections are held
    // and tried again (with growing pauses) before they fail back; 0: they
    // fail at once.
    std::int64_t deliveryTimeoutMillis = 0;

    // Receiving.
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = std::size_t{1} << 20;
    // Receivers one incoming message may name.
    std::size_t maxReceivers = 64;
    std::int64_t idleTimeoutMillis = 30000;
    // From a request's first byte to its last.
    std::int64_t requestReadTimeoutMillis = 10000;
    // Incoming connections in all, and from one peer address (0: no bound
    // of its own). Past either, a new connection takes the place of the
    // one idle longest, or is answered 503 when none is idle.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerPeer = 64;
    // The idle timeout while three quarters of maxConnections are open.
    std::int64_t crowdedIdleTimeoutMillis = 3000;
  };

  // Counters since start and gauges of now; for diagnostics, the console,
  // tests and benchmarks.
  struct Stats {
    std::uint64_t delivered = 0;           // messages answered 200 by their destination
    std::uint64_t failed = 0;              // messages failed back (receivers not counted)
    std::uint64_t failedFast = 0;          // of which without trying, while a destination was down
    std::uint64_t connectAttempts = 0;     // outgoing connections started
    std::uint64_t connectFailures = 0;     // of which could not be made
    std::uint64_t retried = 0;             // requests sent again after a reused connection failed
    std::uint64_t repeatsDropped = 0;      // incoming messages taken before, not delivered again
    std::uint64_t requestsAccepted = 0;    // incoming requests answered 200
    std::uint64_t requestsRejected = 0;    // incoming requests answered otherwise
    std::uint64_t connectionsRefused = 0;  // peers closed at accept (not allowed, or too many)
    // What is open or waiting now.
    std::uint64_t connectionsIn = 0;   // incoming connections open
    std::uint64_t connectionsOut = 0;  // outgoing connections open or coming up
    std::uint64_t queuedMessages = 0;  // messages taken, not yet answered or failed back
    std::uint64_t queuedBytes = 0;     // their encoded size
  };

  // Throws std::invalid_argument for a malformed `allow` entry or public URL.
  explicit HttpTransport(Options options);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Opens the listening socket now, so that its address is known before the
  // platform is named (`start` does it otherwise). Throws
  // std::runtime_error naming the address when it cannot listen.
  void bind();

  // The listener's actual address, "HOST:PORT" ("" before `bind`).
  std::string listenAddress() const;
  // The public URL (after `bind`), the one address of this platform.
  std::vector<std::string> localAddresses() const override;
  // A platform name unique to this listener: "HOST:PORT/VEMO" from the
  // public URL (after `bind`).
  std::string defaultPlatformName() const;

  void start(runtime::TransportHost& platform) override;
  void stop() override;
  void flush(std::int64_t millis) override;
  void send(std::unique_ptr<lang::acl::ACLMessage> msg, std::vector<core::AID> receivers,
            std::string platform) override;

  Stats stats() const;
  const Options& options() const noexcept;

 private:
  std::unique_ptr<detail::HttpTransportImpl> impl_;
};

}  // namespace vemo::transport::http
