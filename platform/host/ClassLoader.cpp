// Loading agent class libraries with the dynamic loader.
#include "host/ClassLoader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "host/UsageError.h"
#include "vemo/core/AgentClass.h"

namespace vemo::host {

std::filesystem::path defaultAgentDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path() / "lib" / "vemo" / "agents";
}

std::string loaderReason(const std::string& path, std::string_view why) {
  if (!path.empty() && why.substr(0, path.size()) == path && why.substr(path.size(), 2) == ": ") {
    why.remove_prefix(path.size() + 2);
  }
  return std::string(why.empty() ? "unknown reason" : why);
}

std::size_t loadAgentLibrary(const std::filesystem::path& path) {
  const std::size_t before = core::AgentClasses::instance().names().size();
  // Libraries stay loaded for the life of the process: agents made from
  // their classes may live until exit.
  // A bare file name would be looked for in the system's library folders.
  const std::filesystem::path file = path.has_parent_path() ? path : "." / path;
  if (::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = ::dlerror();
    throw UsageError(fmt::format("cannot load agent library {}: {}", path.string(),
                                 loaderReason(file.string(), why != nullptr ? why : "")));
  }
  return core::AgentClasses::instance().names().size() - before;
}

void loadAgentDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
  std::vector<std::filesystem::path> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".so") libraries.push_back(entry.path());
  }
  std::sort(libraries.begin(), libraries.end());
  for (const auto& lib : libraries) loadAgentLibrary(lib);
}

}  // namespace vemo::host
