// The platform whose agent code runs on the current thread. Worker threads
// set it once; a test driving the platform by hand sets it while it runs.
#pragma once

#include <string>

#include "vemo/export.h"

namespace vemo::core {
class Agent;
}
namespace vemo::runtime {
class Platform;
}

namespace vemo::runtime::detail {

VEMO_EXPORT Platform* currentPlatform() noexcept;
// The name of the current platform, or nullptr when none is current.
VEMO_EXPORT const std::string* currentPlatformName() noexcept;

// The agent whose setup() or behaviour step runs on this thread, if any.
VEMO_EXPORT core::Agent* currentAgent() noexcept;

// Makes `a` the current agent for the lifetime of the guard.
class AgentGuard {
 public:
  explicit AgentGuard(core::Agent* a) noexcept;
  ~AgentGuard();
  AgentGuard(const AgentGuard&) = delete;
  AgentGuard& operator=(const AgentGuard&) = delete;

 private:
  core::Agent* previous_;
};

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
