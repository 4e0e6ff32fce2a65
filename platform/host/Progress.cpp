// A progress line on a terminal, rewritten in place.
#include "host/Progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace vemo::host {
namespace {

// Nothing is shown for a phase shorter than this, and the line is
// rewritten at most this often.
constexpr auto kFirstAfter = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(200);

}  // namespace

bool Progress::standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void Progress::writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Progress::Progress(std::string phase, std::size_t total, bool terminal,
                   std::function<Clock::time_point()> now, Writer write)
    : phase_(std::move(phase)),
      total_(total),
      terminal_(terminal),
      now_(std::move(now)),
      write_(std::move(write)),
      start_(now_()) {}

void Progress::update(std::size_t done) {
  if (!terminal_) return;
  const auto now = now_();
  if (now - start_ < kFirstAfter || (shown_ && now - lastShown_ < kEvery)) return;
  show(done, now);
}

void Progress::show(std::size_t done, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const unsigned percent =
      total_ == 0
          ? 100u
          : static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total_));
  // "\r" and "erase to the end of the line": the line is rewritten in place.
  write_(fmt::format("\rvemo: {} {} of {} agents ({}%), {:.0f} a second\x1b[K", phase_, done,
                     total_, percent, rate));
  lastShown_ = now;
  shown_ = true;
}

void Progress::finish() {
  if (!shown_) return;
  write_("\r\x1b[K");
  shown_ = false;
}

}  // namespace vemo::host
