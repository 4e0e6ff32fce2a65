// Progress of a long start-up phase ("creating agents", "starting agents")
// on a terminal: after the first second, one line of standard error
// rewritten in place with the count done of the total and the rate, and
// cleared when the phase ends. Off a terminal it writes nothing; the host
// writes one line per phase itself.
//
// Thread-compatible: one thread drives a Progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vemo::host {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes the text to write as is (it carries its own "\r").
  using Writer = std::function<void(std::string_view)>;

  // Whether standard error is a terminal.
  static bool standardErrorIsTerminal();

  Progress(std::string phase, std::size_t total, bool terminal,
           std::function<Clock::time_point()> now = Clock::now,
           Writer write = writeToStandardError);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are done. Reads the clock: callers in a tight loop
  // call it every so many steps.
  void update(std::size_t done);
  // Clears the line, if one was shown. Idempotent.
  void finish();

 private:
  static void writeToStandardError(std::string_view text);
  void show(std::size_t done, Clock::time_point now);

  std::string phase_;
  std::size_t total_;
  bool terminal_;
  std::function<Clock::time_point()> now_;
  Writer write_;
  Clock::time_point start_;
  Clock::time_point lastShown_{};
  bool shown_ = false;
};

}  // namespace vemo::host
