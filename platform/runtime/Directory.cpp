// The directory: agents by local name in locked stripes, and the routes
// opened and closed with their entries.
#include "runtime/Directory.h"

#include <mutex>

#include "runtime/NameIndex.h"
#include "runtime/RuntimeState.h"
#include "runtime/Shard.h"

namespace vemo::runtime::detail {

bool Directory::insert(core::Agent& agent) {
  const std::string_view name = agent.getLocalName();
  const std::uint64_t h = hash(name);
  Stripe& s = stripes_[h % kStripes];
  {
    std::unique_lock lock(s.mutex);
    const bool added = s.agents.insert(name, h, [&] {
      return Routes::slotOf(Routes::open(agent, StateAccess::of(agent).shard->routeHome()));
    });
    if (!added) return false;
  }
  // Outside the stripe's lock: the index's reader takes stripe locks under its own.
  if (NameIndex* index = index_.load(std::memory_order_acquire)) index->added(name);
  return true;
}

void Directory::erase(const core::Agent& agent) {
  const std::uint64_t h = hash(agent.getLocalName());
  Stripe& s = stripes_[h % kStripes];
  std::uint64_t route = 0;
  {
    std::unique_lock lock(s.mutex);
    const NameTable::Entry* e = s.agents.find(agent.getLocalName(), h);
    if (e == nullptr || &e->agent() != &agent) return;
    route = Routes::current(e->routeSlot());
    s.agents.erase(agent, h);
  }
  Routes::close(route);
}

Directory::~Directory() {
  for (Stripe& s : stripes_) {
    s.agents.forEach(
        [](const NameTable::Entry& e) { Routes::close(Routes::current(e.routeSlot())); });
  }
}

void Directory::reserve(std::size_t more) {
  for (Stripe& s : stripes_) {
    std::unique_lock lock(s.mutex);
    // A little over the even share: names do not spread exactly evenly.
    const std::size_t share = more / kStripes;
    s.agents.reserve(s.agents.size() + share + share / 32 + 16);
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
