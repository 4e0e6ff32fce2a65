// The ring agent's token forwarder: once per cycle period it passes a
// recorded token on to the successor with the counter increased by one.
#pragma once

#include <cstdint>

#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace Torvane {

class SampleAgent3;

class timeoutBehaviour : public vemo::core::behaviours::CyclicBehaviour {
 public:
  // Reads the cycle period from `owner->properties` and the clock, so it
  // must be made after the properties are built. `owner` is not owned.
  explicit timeoutBehaviour(SampleAgent3* owner);

  void action() override;
  std::string getBehaviourName() const override { return "timeoutBehaviour"; }

  // Low 32 bits of a millisecond clock reading, as a signed value.
  static std::int32_t low32(std::int64_t millis) noexcept {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(millis)));
  }

 private:
  SampleAgent3* parent;
  std::int32_t cyclePeriod;
  std::int32_t dueTime;  // taken once, at construction
};

}  // namespace Torvane
