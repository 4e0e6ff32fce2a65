// The directory: agents by local name in locked stripes, and the routes
// opened and closed with their entries.
#include "runtime/Directory.h"

#include "runtime/NameIndex.h"

#include <mutex>

#include "runtime/Routes.h"
#include "runtime/RuntimeState.h"

namespace vemo::runtime::detail {

bool Directory::insert(core::Agent& agent) {
  const std::string_view name = agent.getLocalName();
  Stripe& s = stripe(name);
  {
    std::unique_lock lock(s.mutex);
    auto [it, added] = s.agents.try_emplace(name, Entry{&agent, 0});
    if (!added) return false;
    it->second.route = Routes::open(agent, StateAccess::of(agent).shard);
  }
  // Outside the stripe's lock: the index's reader takes stripe locks under its own.
  if (NameIndex* index = index_.load(std::memory_order_acquire)) index->added(name);
  return true;
}

void Directory::erase(const core::Agent& agent) {
  const std::string_view name = agent.getLocalName();
  Stripe& s = stripe(name);
  std::uint64_t route = 0;
  {
    std::unique_lock lock(s.mutex);
    auto it = s.agents.find(name);
    if (it == s.agents.end() || it->second.agent != &agent) return;
    route = it->second.route;
    s.agents.erase(it);
  }
  Routes::close(route);
}

Directory::~Directory() {
  for (Stripe& s : stripes_) {
    for (const auto& [name, entry] : s.agents) Routes::close(entry.route);
  }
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
