// Behaviour: its runtime state, block(), and its readable name.
#include "vemo/core/behaviours/Behaviour.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "runtime/RuntimeState.h"

namespace vemo::core::behaviours {

using runtime::detail::BehaviourRuntime;
using runtime::detail::StateAccess;
using runtime::detail::Wait;

// The state needs no destructor: a behaviour leaves the wheel and the
// ready lists before it is destroyed.
static_assert(std::is_trivially_destructible_v<BehaviourRuntime>);

// Builds a behaviour's scheduling state inside the object and lets its code ask for a wait. The
// block calls only record the request in that state and return at once, so the rest of the step
// still runs. A later call overwrites an earlier one.
Behaviour::Behaviour() noexcept : Behaviour(nullptr) {}

Behaviour::Behaviour(Agent* agent) noexcept : myAgent(agent) {
  static_assert(sizeof(BehaviourRuntime) <= sizeof(runtime_) &&
                    alignof(BehaviourRuntime) <= 8,  // runtime_ is alignas(8)
                "Behaviour::runtime_ must hold a BehaviourRuntime");
  ::new (StateAccess::storage(*this)) BehaviourRuntime();
}

Behaviour::~Behaviour() = default;

void Behaviour::block(std::int64_t millis) noexcept {
  BehaviourRuntime& r = StateAccess::of(*this);
  r.requested = true;
  // block(250) asks for a timed wait of 250 ms, while block(0) or a negative value becomes Soon,
  // not a wait for a message.
  r.wait = millis > 0 ? Wait::Time : Wait::Soon;
  r.waitMillis = millis;
}

void Behaviour::block() noexcept {
  BehaviourRuntime& r = StateAccess::of(*this);
  r.requested = true;
  // No time limit goes with this wait, hence the zero, which also clears the duration left by an
  // earlier timed request.
  r.wait = Wait::Message;
  r.waitMillis = 0;
}

std::string Behaviour::getBehaviourName() const {
  // Names the object's dynamic type, so a derived class gets its own name without overriding
  // anything.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler returns memory from malloc, so it must be released with free, not delete; on
  // failure it is null and the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace vemo::core::behaviours
