// What runs on the current thread: the platform whose agent code it runs (a
// worker thread for its life; a test driving the platform by hand while it
// runs), and the agent whose setup() or behaviour step runs now.
//
// Threading: each thread has its own.
#pragma once

#include "values/LocalPlatform.h"

namespace vemo::core {
class Agent;
}
namespace vemo::runtime {
class Platform;
}

namespace vemo::runtime::detail {

// Null when no platform's agent code runs on this thread.
Platform* currentPlatform() noexcept;

// The agent whose setup() or behaviour step runs on this thread, if any.
core::Agent* currentAgent() noexcept;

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

// Makes `p` current on this thread for the lifetime of the guard; local
// names in identifiers made meanwhile get its name.
class ContextGuard {
 public:
  explicit ContextGuard(Platform* p) noexcept;
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Platform* previous_;
  core::detail::LocalPlatformScope names_;
};

}  // namespace vemo::runtime::detail
