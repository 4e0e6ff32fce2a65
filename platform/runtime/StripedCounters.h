// Counters that many threads bump at once, such as failures counted by
// every worker: each thread adds to its own cache line, and a read sums
// the lines. One atomic bumped by two busy workers moves its line from
// core to core on every bump, which costs more than what is counted (a
// million agents each failing one ping at start-up).
//
// Thread-safe: relaxed atomics; a read is a sum, not a snapshot that is
// consistent across kinds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vemo::runtime::detail {

template <std::size_t Kinds>
class StripedCounters {
 public:
  void add(std::size_t kind, std::uint64_t n = 1) noexcept {
    stripes_[stripeOfThisThread() % kStripes].counts[kind].fetch_add(n, std::memory_order_relaxed);
  }

  std::uint64_t load(std::size_t kind) const noexcept {
    std::uint64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.counts[kind].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  // Threads take stripes in turn, so up to this many share none.
  static constexpr std::size_t kStripes = 16;

  struct alignas(64) Stripe {
    std::array<std::atomic<std::uint64_t>, Kinds> counts{};
  };

  static std::size_t stripeOfThisThread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
  }

  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace vemo::runtime::detail
