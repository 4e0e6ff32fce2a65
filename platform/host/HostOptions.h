// The host program's command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "host/Settings.h"

namespace vemo::host {

struct HostOptions {
  HostSettings settings;               // --threads, --listen, ... (see Settings.h)
  std::vector<std::string> agents;     // --agent "NAME CLASS [ARG...]"
  std::vector<std::string> configs;    // --config FILE
  std::vector<std::string> libraries;  // --load PATH
  bool dumpConfig = false;             // --dump-config: print the settings, run nothing
};

// What parsing asks of the host: run with these options, or exit at once
// with this status (after --help, --version or a usage error, whose
// message has been written).
using ParseResult = std::variant<HostOptions, int>;

ParseResult parseCommandLine(int argc, const char* const* argv);

}  // namespace vemo::host
