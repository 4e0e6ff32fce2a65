// A behaviour: a task of an agent, run by the platform in steps (`action()`).
//
// Threading: the platform runs every behaviour of one agent, and the agent's
// `setup()`, on one thread at a time; a behaviour needs no lock to share
// fields with its agent or with the agent's other behaviours.
//
// Ownership: the agent owns its behaviours from `addBehaviour` on; `myAgent`
// is a non-owning back-reference set by the platform when it is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vemo/core/SmallBlockObject.h"
#include "vemo/export.h"

namespace vemo::core {
class Agent;
}
namespace vemo::runtime::detail {
struct StateAccess;
}

namespace vemo::core::behaviours {

// Behaviours live in small-block memory (see SmallBlockObject).
class VEMO_EXPORT Behaviour : public SmallBlockObject {
 public:
  // Names no agent; the platform sets `myAgent` at `addBehaviour`.
  Behaviour() noexcept;
  explicit Behaviour(Agent* agent) noexcept;
  virtual ~Behaviour();
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // One step. Should end with a `block` call saying when to run again; one
  // that does not is run again soon, as after `block(0)`.
  virtual void action() = 0;
  // Asked after each step; a finished behaviour is removed and destroyed.
  virtual bool done() = 0;

  // Run again once `millis` ms have passed. Zero or negative: run again soon,
  // after other due work. The platform may run the behaviour sooner.
  void block(std::int64_t millis) noexcept;
  // Run again when a new message reaches the agent.
  void block() noexcept;
  // Run again soon, as after `block(0)`.
  void restart() noexcept { block(0); }

  Agent* getAgent() const noexcept { return myAgent; }
  // A readable name for diagnostics: the class name by default.
  virtual std::string getBehaviourName() const;

 protected:
  Agent* myAgent = nullptr;

 private:
  friend struct runtime::detail::StateAccess;

  // The runtime's scheduling state of this behaviour, opaque to agent code:
  // runtime/RuntimeState.h.
  alignas(8) std::byte runtime_[16];
};

}  // namespace vemo::core::behaviours
