// The registry of agent classes by name.
#include "vemo/core/AgentClass.h"

#include <algorithm>

namespace vemo::core {

// Keeps one process-wide table of agent classes, built on first use, so registering from another
// file's static initialiser works whatever the initialisation order. Lookups scan the entries
// under a mutex and return copies, so no result refers into the table.
AgentClasses& AgentClasses::instance() {
  static AgentClasses classes;
  return classes;
}

// The first registration of a name wins; a second returns false and changes nothing. Search and
// insertion share one lock, so two threads cannot both add the same name.
bool AgentClasses::add(std::string name, AgentFactory factory,
                       std::optional<std::vector<std::string>> startupKeys) {
  std::lock_guard lock(mutex_);
  for (const auto& c : classes_) {
    if (c.name == name) return false;
  }
  classes_.push_back(Entry{std::move(name), factory, std::move(startupKeys)});
  return true;
}

AgentFactory AgentClasses::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : classes_) {
    if (c.name == name) return c.factory;
  }
  return nullptr;
}

// An unknown name and a class registered without keys both give nullopt; find tells them apart.
std::optional<std::vector<std::string>> AgentClasses::startupKeys(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : classes_) {
    if (c.name == name) return c.startupKeys;
  }
  return std::nullopt;
}

std::vector<std::string> AgentClasses::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(classes_.size());
  for (const auto& c : classes_) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vemo::core
