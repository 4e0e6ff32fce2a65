// Rate-limited diagnostic lines (see Diagnostics.h).
#include "runtime/Diagnostics.h"

#include <fmt/format.h>

#include <utility>

namespace vemo::runtime::detail {

// Windows open with a written line, not on a timer, so a held count waits for a later write or a
// flush.
Diagnostics::Diagnostics(Output out, const Clock& clock, unsigned perSecond)
    : out_(std::move(out)), clock_(clock), perSecond_(perSecond) {}

void Diagnostics::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_.nowMillis();
  // A clock that steps back also opens a new window.
  if (!started_ || now - windowStart_ >= 1000 || now < windowStart_) {
    started_ = true;
    windowStart_ = now;
    inWindow_ = 0;
  }
  // Zero means no limit; with 2, the third line in a window is held.
  if (perSecond_ != 0 && inWindow_ >= perSecond_) {
    if (held_++ == 0) heldSince_ = now;
    return;
  }
  ++inWindow_;
  writeHeldLocked();
  // Runs under mutex_, so the output must not call write or flush.
  out_(line);
}

void Diagnostics::flush() {
  std::lock_guard lock(mutex_);
  writeHeldLocked();
}

void Diagnostics::writeHeldLocked() {
  if (held_ == 0) return;
  // Rounds up: 1200 ms gives 2199 / 1000 = 2; 0 ms gives 0, shown as 1.
  const std::int64_t seconds = (clock_.nowMillis() - heldSince_ + 999) / 1000;
  out_(
      fmt::format("{} more similar lines were not shown (over {} s; at most {} a second are shown)",
                  held_, seconds < 1 ? 1 : seconds, perSecond_));
  held_ = 0;
}

}  // namespace vemo::runtime::detail
