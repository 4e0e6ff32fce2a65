// The thread's current platform and agent.
#include "runtime/Context.h"

#include "vemo/runtime/Platform.h"

namespace vemo::runtime::detail {
namespace {
// Keeps two per-thread pointers that guards set on construction and put back on destruction, so
// nested guards must end in reverse order.
thread_local Platform* current [[gnu::tls_model("initial-exec")]] = nullptr;
thread_local core::Agent* agent [[gnu::tls_model("initial-exec")]] = nullptr;
}  // namespace

core::Agent* currentAgent() noexcept { return agent; }

AgentGuard::AgentGuard(core::Agent* a) noexcept : previous_(agent) { agent = a; }

AgentGuard::~AgentGuard() { agent = previous_; }

Platform* currentPlatform() noexcept { return current; }

// A null platform is accepted: the name scope then gets a null name instead of a dereference.
ContextGuard::ContextGuard(Platform* p) noexcept
    : previous_(current), names_(p != nullptr ? &p->getName() : nullptr) {
  current = p;
}

ContextGuard::~ContextGuard() { current = previous_; }

}  // namespace vemo::runtime::detail
