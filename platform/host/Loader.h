// Loading agent class libraries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vemo::host {

// The folder of the agent libraries that come with the host: lib/vemo/agents
// beside the folder of the running program (build tree and installed tree
// alike).
std::filesystem::path defaultAgentDirectory();

// Loads a shared library; its agent classes register themselves. Throws
// UsageError naming the path and the loader's reason.
void loadAgentLibrary(const std::filesystem::path& path);

// Loads every shared library in `dir` (none if it does not exist).
void loadAgentDirectory(const std::filesystem::path& dir);

}  // namespace vemo::host
