// The ring agent's only reader of incoming messages: each step takes at
// most one message, traces it, and records a token for the forwarder.
#pragma once

#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace Torvane {

class SampleAgent3;

class collectMessagesBehaviour : public vemo::core::behaviours::CyclicBehaviour {
 public:
  // `owner` is not owned; it outlives its behaviours.
  explicit collectMessagesBehaviour(SampleAgent3* owner) noexcept : parent(owner) {}

  void action() override;
  std::string getBehaviourName() const override { return "collectMessagesBehaviour"; }

 private:
  SampleAgent3* parent;
};

}  // namespace Torvane
