// A platform driven by hand on a manual clock, with its trace and
// diagnostics kept in memory: what tests use to control time exactly.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemo/runtime/Platform.h"

namespace vemo::testing {

class Diagnostics {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ManualPlatform {
  explicit ManualPlatform(std::int64_t start = 0, unsigned threads = 2, std::string name = "test")
      : clock(std::make_shared<runtime::ManualClock>(start)),
        trace(std::make_shared<runtime::MemoryTraceSink>()),
        diagnostics(std::make_shared<Diagnostics>()),
        platform(options(std::move(name), threads, diagnostics), clock, trace) {}

  static runtime::PlatformOptions options(std::string name, unsigned threads,
                                          const std::shared_ptr<Diagnostics>& d) {
    runtime::PlatformOptions o;
    o.name = std::move(name);
    o.threads = threads;
    o.diagnostics = [d](std::string_view line) { d->add(line); };
    return o;
  }

  template <class A, class... Args>
  A& add(const std::string& name, Args&&... args) {
    return static_cast<A&>(
        platform.addAgent(name, std::make_unique<A>(std::forward<Args>(args)...)));
  }

  // Runs for `millis` of virtual time from now.
  void runFor(std::int64_t millis) { platform.runUntil(clock->nowMillis() + millis, *clock); }
  std::int64_t now() const { return clock->nowMillis(); }

  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<runtime::MemoryTraceSink> trace;
  std::shared_ptr<Diagnostics> diagnostics;
  runtime::Platform platform;
};

}  // namespace vemo::testing
