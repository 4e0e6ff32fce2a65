// The clock the runtime schedules by and agents read. Production uses the
// monotonic clock; tests use a ManualClock and move time by hand.
//
// Thread-safe: `nowMillis` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "vemo/export.h"

namespace vemo::runtime {

class VEMO_EXPORT Clock {
 public:
  virtual ~Clock();
  virtual std::int64_t nowMillis() const noexcept = 0;
  // True when time passes on its own, so worker threads may sleep until a
  // due time; false for a clock that only moves when told to.
  virtual bool isRealTime() const noexcept { return true; }
};

// Milliseconds of the system's monotonic clock.
class VEMO_EXPORT SteadyClock final : public Clock {
 public:
  std::int64_t nowMillis() const noexcept override;
};

// A clock that moves only when told; it may also be set backwards, as a
// wall clock can be.
class VEMO_EXPORT ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 0) noexcept : now_(start) {}
  std::int64_t nowMillis() const noexcept override { return now_.load(std::memory_order_acquire); }
  bool isRealTime() const noexcept override { return false; }
  void set(std::int64_t millis) noexcept { now_.store(millis, std::memory_order_release); }
  void advance(std::int64_t millis) noexcept { now_.fetch_add(millis, std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace vemo::runtime
