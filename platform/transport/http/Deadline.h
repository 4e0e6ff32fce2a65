// A deadline on the I/O thread that can be moved often at little cost: the
// timer is re-armed only when it fires early or the deadline moves earlier.
//
// Not thread-safe: used on the transport's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "transport/http/Beast.h"

namespace vemo::transport::http {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline std::chrono::milliseconds millis(std::int64_t v) { return std::chrono::milliseconds(v); }

class Deadline {
 public:
  explicit Deadline(asio::io_context& io) : timer_(io) {}

  // Moves the deadline to `t` when that needs no new wait of the timer
  // (it is armed for `t` or earlier); false when it needs `set`.
  bool moveLater(SteadyTime t) {
    if (!armed_ || timer_.expiry() > t) return false;
    due_ = t;
    return true;
  }

  // Calls `onExpiry` once `t` has passed, keeping `owner` alive until then.
  template <class OnExpiry>
  void set(SteadyTime t, std::shared_ptr<void> owner, OnExpiry onExpiry) {
    due_ = t;
    if (armed_ && timer_.expiry() <= t) return;
    armed_ = true;
    timer_.expires_at(t);
    const std::uint64_t generation = ++generation_;
    timer_.async_wait(
        [this, owner = std::move(owner), generation, onExpiry](const error_code&) mutable {
          if (generation != generation_) return;
          armed_ = false;
          if (SteadyClock::now() < due_) {
            set(due_, std::move(owner), onExpiry);
            return;
          }
          onExpiry();
        });
  }

  void cancel() {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  SteadyTime due_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
};

}  // namespace vemo::transport::http
