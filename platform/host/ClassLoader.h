// The class loader: agent class libraries, loaded into the host process;
// each registers its classes with AgentClasses as it loads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::host {

// The folder of the agent libraries that come with the host: lib/vemo/agents
// beside the folder of the running program (build tree and installed tree
// alike).
std::filesystem::path defaultAgentDirectory();

// Loads a shared library; its agent classes register themselves. Returns
// how many classes it added (none: it holds no agent class, or only names
// already taken, or it was loaded already). Throws UsageError naming the
// path, once, and the loader's reason.
std::size_t loadAgentLibrary(const std::filesystem::path& path);

// The dynamic loader's message `why` about `path`, without the path when
// the message starts with it.
std::string loaderReason(const std::string& path, std::string_view why);

// Loads every shared library in `dir` (none if it does not exist).
void loadAgentDirectory(const std::filesystem::path& dir);

}  // namespace vemo::host
