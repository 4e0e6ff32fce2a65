// The transport's counters (HttpTransport::Stats), bumped by the outbox and
// the listener on the I/O thread and by senders on theirs.
//
// Thread-safe: relaxed atomics, read as a snapshot that need not be
// consistent across counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace vemo::transport::http {

struct Counters {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> failedFast{0};
  std::atomic<std::uint64_t> connectAttempts{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> retried{0};
  std::atomic<std::uint64_t> repeatsDropped{0};
  std::atomic<std::uint64_t> requestsAccepted{0};
  std::atomic<std::uint64_t> requestsRejected{0};
  std::atomic<std::uint64_t> connectionsRefused{0};
};

inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vemo::transport::http
