/*
 * Records what a behaviour asks for when it blocks, for its scheduler to read later, and gives its
 * class name in readable form.
 */
#include "vemo/core/behaviours/Behaviour.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vemo::core::behaviours {

Behaviour::~Behaviour() = default;

void Behaviour::block(std::int64_t millis) noexcept {
  requested_ = true;
  // Zero or a negative time is no timed wait: it becomes Wait::Soon.
  wait_ = millis > 0 ? Wait::Time : Wait::Soon;
  waitMillis_ = millis;
}

void Behaviour::block() noexcept {
  requested_ = true;
  wait_ = Wait::Message;
  waitMillis_ = 0;
}

std::string Behaviour::getBehaviourName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates with malloc, hence std::free as deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace vemo::core::behaviours
