// The effective settings and agents written back as a config file, for
// --dump-config: what the host would run with, in the format it reads.
#pragma once

#include <string>
#include <vector>

#include "host/AgentEntry.h"
#include "host/Settings.h"

namespace vemo::host {

// A TOML config file holding `settings` in [platform] (those not set as
// comments naming their default) and `agents` as [[agents]] entries, in
// their order; agents named STEM1..STEMn with one class and one argument
// list become one entry with a range. Reading the text back gives the same
// settings and agents. `libraries` (--load, which a file cannot give) are
// named in a comment. Secrets are not read: a token file is named by its
// path only.
std::string dumpConfig(const HostSettings& settings, const std::vector<AgentEntry>& agents,
                       const std::vector<std::string>& libraries = {});

}  // namespace vemo::host
