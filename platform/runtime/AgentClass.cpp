// The registry of agent classes by name.
#include "vemo/core/AgentClass.h"

#include <algorithm>

namespace vemo::core {

AgentClasses& AgentClasses::instance() {
  static AgentClasses classes;
  return classes;
}

bool AgentClasses::add(std::string name, AgentFactory factory) {
  std::lock_guard lock(mutex_);
  for (const auto& c : classes_) {
    if (c.first == name) return false;
  }
  classes_.emplace_back(std::move(name), factory);
  return true;
}

AgentFactory AgentClasses::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : classes_) {
    if (c.first == name) return c.second;
  }
  return nullptr;
}

std::vector<std::string> AgentClasses::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : classes_) out.push_back(c.first);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vemo::core
