/*
 * Turns paths into loaded agent libraries through dlopen, one file or a whole directory at a time.
 * A directory is loaded in sorted order and stops at the first library that fails, with the
 * earlier ones still loaded.
 */
#include "host/Loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "host/AgentEntry.h"

namespace vemo::host {

std::filesystem::path defaultAgentDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Drops the program's name, then its folder: /opt/x/bin/host gives /opt/x/lib/vemo/agents. The
  // empty path returned above makes loadAgentDirectory do nothing.
  return exe.parent_path().parent_path() / "lib" / "vemo" / "agents";
}

void loadAgentLibrary(const std::filesystem::path& path) {
  // Libraries stay loaded for the life of the process: agents made from
  // their classes may live until exit.
  if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = ::dlerror();
    throw UsageError(fmt::format("cannot load agent library {}: {}", path.string(),
                                 why != nullptr ? why : "unknown reason"));
  }
}

void loadAgentDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
  std::vector<std::filesystem::path> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".so") libraries.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting keeps the load order the same from run to
  // run.
  std::sort(libraries.begin(), libraries.end());
  for (const auto& lib : libraries) loadAgentLibrary(lib);
}

}  // namespace vemo::host
