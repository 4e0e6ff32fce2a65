// The platform's diagnostic lines, rate-limited: outside input (a flood of
// undeliverable messages, say) must not be able to flood standard error.
//
// At most `perSecond` lines are written in each second of the clock; lines
// past that are counted, and the count is written as a line of its own
// before the next line let through, and at `flush`.
//
// Thread-safe: any thread may write; one mutex, taken once per line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "vemo/runtime/Clock.h"

namespace vemo::runtime::detail {

class Diagnostics {
 public:
  using Output = std::function<void(std::string_view)>;
  // `clock` must outlive this object.
  Diagnostics(Output out, const Clock& clock, unsigned perSecond);

  void write(std::string_view line);
  // Writes the count of lines held back since the last line written, if any.
  void flush();

 private:
  void writeHeldLocked();

  const Output out_;
  const Clock& clock_;
  const unsigned perSecond_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::int64_t windowStart_ = 0;
  bool started_ = false;
  unsigned inWindow_ = 0;
  std::uint64_t held_ = 0;
  std::int64_t heldSince_ = 0;
};

}  // namespace vemo::runtime::detail
