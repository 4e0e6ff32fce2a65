// Blocking and waiting for the host's stop signals.
#include "host/Signals.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace vemo::host {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool waitForStopSignal(std::optional<std::chrono::steady_clock::duration> timeout) {
  using std::chrono::steady_clock;
  // Both signals must already be blocked in this thread: left unblocked, one would take its
  // default action and end the process instead of staying pending for sigwait or sigtimedwait.
  const sigset_t set = stopSignals();
  if (!timeout) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return true;
  }
  const auto deadline = steady_clock::now() + *timeout;
  for (;;) {
    const auto left = deadline - steady_clock::now();
    // A zero or negative timeout returns here without polling, so a stop signal already pending
    // stays pending.
    if (left <= steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // tv_nsec must stay below one second, hence the split: 2.5 s becomes 2 and 500'000'000.
    const timespec slice{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
    if (sigtimedwait(&set, nullptr, &slice) > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal came; wait for what is left.
  }
}

}  // namespace vemo::host
