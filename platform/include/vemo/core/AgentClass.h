// Agent classes by name, as the host creates agents ("Torvane.SampleAgent3").
//
// An agent library registers its classes when it is loaded:
//
//   VEMO_AGENT_CLASS("Example.Greeter", example::Greeter)
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/core/Agent.h"
#include "vemo/export.h"

namespace vemo::core {

using AgentFactory = std::unique_ptr<Agent> (*)();

class VEMO_EXPORT AgentClasses {
 public:
  static AgentClasses& instance();

  // A second class of a name already taken is refused (returns false): the
  // first loaded wins.
  bool add(std::string name, AgentFactory factory);
  // Null when no class has that name.
  AgentFactory find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, AgentFactory>> classes_;
};

}  // namespace vemo::core

#define VEMO_AGENT_CLASS_CONCAT2(a, b) a##b
#define VEMO_AGENT_CLASS_CONCAT(a, b) VEMO_AGENT_CLASS_CONCAT2(a, b)
#define VEMO_AGENT_CLASS(NAME, CLASS)                                                           \
  namespace {                                                                                   \
  [[maybe_unused]] const bool VEMO_AGENT_CLASS_CONCAT(vemoAgentClass_, __COUNTER__) =           \
      ::vemo::core::AgentClasses::instance().add(NAME,                                          \
                                                 []() -> std::unique_ptr<::vemo::core::Agent> { \
                                                   return std::make_unique<CLASS>();            \
                                                 });                                            \
  }
