// The transport's counters and gauges (HttpTransport::Stats), bumped by the
// outbox and the listener on the I/O thread and by senders on theirs (the
// failures, which every sending thread may count at once, in stripes).
//
// Thread-safe: relaxed atomics, read as a snapshot that need not be
// consistent across counters. Each gauge is written by its owner only (the
// I/O thread, or the outbox under its lock), as a copy of a figure it keeps
// anyway, so that readers on other threads never take that lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/StripedCounters.h"

namespace vemo::transport::http {

struct Counters {
  enum Failure : std::size_t { kFailed, kFailedFast, kFailureKinds };
  runtime::detail::StripedCounters<kFailureKinds> failures;
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> connectAttempts{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> retried{0};
  std::atomic<std::uint64_t> repeatsDropped{0};
  std::atomic<std::uint64_t> requestsAccepted{0};
  std::atomic<std::uint64_t> requestsRejected{0};
  std::atomic<std::uint64_t> connectionsRefused{0};
  // Gauges: what is open or waiting now.
  std::atomic<std::uint64_t> connectionsIn{0};   // incoming sessions open
  std::atomic<std::uint64_t> connectionsOut{0};  // outgoing, open or coming up
  std::atomic<std::uint64_t> queuedMessages{0};  // taken, not yet answered or failed back
  std::atomic<std::uint64_t> queuedBytes{0};     // their encoded size
};

inline void setGauge(std::atomic<std::uint64_t>& g, std::size_t value) {
  g.store(value, std::memory_order_relaxed);
}

inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

inline void bump(Counters& c, Counters::Failure kind) { c.failures.add(kind); }

}  // namespace vemo::transport::http
