// The monotonic clock.
#include "vemo/runtime/Clock.h"

#include <chrono>

namespace vemo::runtime {

// Reads milliseconds from steady_clock, whose epoch is arbitrary, so only differences between
// readings carry meaning.
Clock::~Clock() = default;

std::int64_t SteadyClock::nowMillis() const noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vemo::runtime
