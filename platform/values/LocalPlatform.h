// The platform name that `AID(name, false)` appends to a local name.
//
// Value types know no platform: the runtime names the platform whose agent
// code runs on a thread by opening a scope there (a worker thread for its
// life, a test driving the platform by hand while it runs). Outside any
// scope a local name stays as given.
//
// Threading: the scope is the calling thread's own.
#pragma once

#include <string>

namespace vemo::core::detail {

class LocalPlatformScope {
 public:
  // `name` must outlive the scope.
  explicit LocalPlatformScope(const std::string* name) noexcept;
  ~LocalPlatformScope();
  LocalPlatformScope(const LocalPlatformScope&) = delete;
  LocalPlatformScope& operator=(const LocalPlatformScope&) = delete;

  // The innermost scope's name on this thread, or null.
  static const std::string* current() noexcept;

 private:
  const std::string* previous_;
};

}  // namespace vemo::core::detail
