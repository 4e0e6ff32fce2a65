// The agents a host is asked to start, from the command line or a config
// file.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/core/Agent.h"

namespace vemo::host {

// A mistake in the host's input: its message is shown to the user as is.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AgentEntry {
  std::string name;
  std::string className;
  // Shared by all agents of one config group: they take the same arguments.
  std::shared_ptr<const core::Arguments> arguments;
};

// "NAME CLASS [ARG...]", separated by white space.
AgentEntry parseAgentOption(std::string_view text);

struct ConfigFile {
  std::optional<std::string> platformName;
  std::optional<unsigned> threads;
  std::optional<double> deliveryTimeoutSeconds;
  std::vector<AgentEntry> agents;
};

// Reads a TOML file:
//   [platform]            (optional) name = "...", threads = N,
//                         delivery-timeout = SECONDS
//   [[agents]]
//   name = "a{i}"         {i} runs over range; without range, one agent
//   range = [2, 1000]
//   class = "Torvane.SampleAgent3"
//   args = ["ring=1000"]  text, or other TOML values passed on as they are
ConfigFile loadConfig(const std::string& path);
ConfigFile parseConfig(std::string_view toml, const std::string& sourceName);

}  // namespace vemo::host
