// The platform whose agent code runs on the current thread. Worker threads
// set it once; a test driving the platform by hand sets it while it runs.
#pragma once

#include <string>

#include "vemo/export.h"

namespace vemo::runtime {
class Platform;
}

namespace vemo::runtime::detail {

VEMO_EXPORT Platform* currentPlatform() noexcept;
// The name of the current platform, or nullptr when none is current.
VEMO_EXPORT const std::string* currentPlatformName() noexcept;

// Makes `p` current on this thread for the lifetime of the guard.
class VEMO_EXPORT ContextGuard {
 public:
  explicit ContextGuard(Platform* p) noexcept;
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Platform* previous_;
};

}  // namespace vemo::runtime::detail
