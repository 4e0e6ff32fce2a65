// The signals that stop the host cleanly, SIGINT and SIGTERM. They are
// blocked in every thread (the mask is inherited by threads started later)
// and taken synchronously by the main thread, so no handler runs anywhere.
#pragma once

#include <chrono>
#include <optional>

namespace vemo::host {

// Blocks the stop signals in the calling thread; call it before any other
// thread starts.
void blockStopSignals();

// Waits for a stop signal for at most `timeout` (for ever without one).
// Returns true when a stop signal was taken, false when the time ran out.
bool waitForStopSignal(std::optional<std::chrono::steady_clock::duration> timeout);

}  // namespace vemo::host
