// A behaviour that never finishes: its `action()` is run for the agent's
// whole life.
#pragma once

#include "vemo/core/behaviours/Behaviour.h"

namespace vemo::core::behaviours {

class VEMO_EXPORT CyclicBehaviour : public Behaviour {
 public:
  CyclicBehaviour() noexcept = default;
  explicit CyclicBehaviour(Agent* agent) noexcept : Behaviour(agent) {}
  bool done() final { return false; }
};

}  // namespace vemo::core::behaviours
