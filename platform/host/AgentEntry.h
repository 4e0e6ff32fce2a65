// An agent the host is asked to start, from an --agent option or a config
// file, and the reading of an --agent option.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vemo/core/Agent.h"

namespace vemo::host {

struct AgentEntry {
  std::string name;
  // Kept once for all entries of the class (internClassName): a million
  // entries of one class then copy no text.
  std::string_view className;
  // Shared by all agents of one config group: they take the same arguments.
  std::shared_ptr<const core::Arguments> arguments;
};

// `name`, kept once for the process's life: every call with the same name
// gives a view of the same text. Class names are few. Thread-safe.
std::string_view internClassName(std::string_view name);

// "NAME CLASS [ARG...]", separated by white space. Throws UsageError.
AgentEntry parseAgentOption(std::string_view text);

}  // namespace vemo::host
