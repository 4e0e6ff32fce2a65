// The directory: agents by local name in locked stripes.
#include "runtime/Directory.h"

#include <mutex>

namespace vemo::runtime::detail {

bool Directory::insert(core::Agent& agent) {
  const std::string_view name = agent.getLocalName();
  Stripe& s = stripe(name);
  std::unique_lock lock(s.mutex);
  return s.agents.emplace(name, &agent).second;
}

void Directory::erase(const core::Agent& agent) {
  const std::string_view name = agent.getLocalName();
  Stripe& s = stripe(name);
  std::unique_lock lock(s.mutex);
  auto it = s.agents.find(name);
  if (it != s.agents.end() && it->second == &agent) s.agents.erase(it);
}

void Directory::reserve(std::size_t more) {
  for (Stripe& s : stripes_) {
    std::unique_lock lock(s.mutex);
    s.agents.reserve(s.agents.size() + more / kStripes + 1);
  }
}

std::size_t Directory::size() const noexcept {
  std::size_t n = 0;
  for (const Stripe& s : stripes_) {
    std::shared_lock lock(s.mutex);
    n += s.agents.size();
  }
  return n;
}

}  // namespace vemo::runtime::detail
