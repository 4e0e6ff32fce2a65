// Agent classes by name, as the host creates agents ("Torvane.SampleAgent3").
//
// An agent library registers its classes when it is loaded:
//
//   VEMO_AGENT_CLASS("Example.Greeter", example::Greeter)
//
// A class may also declare the start-up argument keys it reads ("key=value"
// arguments); the host then warns about an argument of any other key, with
// the closest declared one, as likely a misspelling:
//
//   VEMO_AGENT_CLASS_WITH_KEYS("Example.Greeter", example::Greeter,
//                              std::vector<std::string>{"greeting"})
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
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
  // first loaded wins. `startupKeys`: the argument keys the class reads, if
  // it declares them.
  bool add(std::string name, AgentFactory factory,
           std::optional<std::vector<std::string>> startupKeys = std::nullopt);
  // Null when no class has that name.
  AgentFactory find(std::string_view name) const;
  // The keys the class declared; nothing for an unknown class or one that
  // declared none.
  std::optional<std::vector<std::string>> startupKeys(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    AgentFactory factory;
    std::optional<std::vector<std::string>> startupKeys;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> classes_;
};

}  // namespace vemo::core

#define VEMO_AGENT_CLASS_CONCAT2(a, b) a##b
#define VEMO_AGENT_CLASS_CONCAT(a, b) VEMO_AGENT_CLASS_CONCAT2(a, b)
#define VEMO_AGENT_CLASS_WITH_KEYS(NAME, CLASS, KEYS)                                         \
  namespace {                                                                                 \
  [[maybe_unused]] const bool VEMO_AGENT_CLASS_CONCAT(vemoAgentClass_, __COUNTER__) =         \
      ::vemo::core::AgentClasses::instance().add(                                             \
          NAME,                                                                               \
          []() -> std::unique_ptr<::vemo::core::Agent> { return std::make_unique<CLASS>(); }, \
          KEYS);                                                                              \
  }
#define VEMO_AGENT_CLASS(NAME, CLASS) VEMO_AGENT_CLASS_WITH_KEYS(NAME, CLASS, std::nullopt)
