// A host config file: settings and the agents to start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/AgentEntry.h"
#include "host/Settings.h"

namespace vemo::host {

struct ConfigFile {
  HostSettings settings;
  std::vector<AgentEntry> agents;
};

// Reads a TOML file:
//   [platform]            (optional) any setting of Settings.h by its key:
//   threads = 2           name, threads, run-for, mailbox-limit, listen, ...
//   [[agents]]
//   name = "a{i}"         {i} runs over range; without range, one agent
//   range = [2, 1000]
//   class = "Torvane.SampleAgent3"
//   args = ["ring=1000"]  text, or other TOML values passed on as they are
// Unknown sections and keys are refused. Throws UsageError naming the file
// and line of a mistake.
ConfigFile loadConfig(const std::string& path);

// Any: the fast reader of plain files (PlainToml.h), or toml++ when the text
// is not plain. Toml: toml++ always, for tests that compare the two.
enum class ConfigReader : std::uint8_t { Any, Toml };
ConfigFile parseConfig(std::string_view toml, const std::string& sourceName,
                       ConfigReader reader = ConfigReader::Any);

}  // namespace vemo::host
