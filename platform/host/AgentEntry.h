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
  std::string className;
  // Shared by all agents of one config group: they take the same arguments.
  std::shared_ptr<const core::Arguments> arguments;
};

// "NAME CLASS [ARG...]", separated by white space. Throws UsageError.
AgentEntry parseAgentOption(std::string_view text);

}  // namespace vemo::host
