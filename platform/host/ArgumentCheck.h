// Warnings about agent arguments that are likely misspelt: a "key=value"
// argument whose key the agent's class does not declare among the keys it
// reads ("frist=true", did you mean `first`?).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/AgentEntry.h"

namespace vemo::host {

// The start-up keys a class declares, or nothing (no warnings for it).
using DeclaredKeys = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

// One line per undeclared argument, at most `limit`, then one line with the
// number of those left out. Agents of one config group share their
// arguments and are warned about once.
std::vector<std::string> undeclaredArguments(const std::vector<AgentEntry>& entries,
                                             const DeclaredKeys& keysOf, std::size_t limit = 10);

}  // namespace vemo::host
