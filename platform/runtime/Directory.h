// The platform's agents by local name, each with its route (runtime/Routes.h).
//
// Thread-safe. Lookups take a shared lock on one of many stripes, so
// deliveries from different threads rarely meet; `withAgent` runs its
// callback under that lock, which is what lets an agent be removed safely:
// once `erase` has returned, no callback runs on it any more, and no
// delivery through its route is in progress or can start.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "vemo/core/Agent.h"

namespace vemo::runtime::detail {

class NameIndex;

class Directory {
 public:
  // False if the name is taken. The name is viewed in the agent's own
  // storage, which outlives its entry.
  bool insert(core::Agent& agent);
  void erase(const core::Agent& agent);
  ~Directory();
  std::size_t size() const noexcept;
  void reserve(std::size_t more);

  // From now on each inserted name is also given to `index` (null: none).
  void setIndex(NameIndex* index) noexcept { index_.store(index, std::memory_order_release); }
  // Calls `f(agent)` for every agent, one stripe's lock at a time.
  template <class F>
  void forEach(F&& f) const {
    for (const Stripe& s : stripes_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [name, entry] : s.agents) f(*entry.agent);
    }
  }

  // Calls `f(agent, route)` under the entry's lock; returns false if there
  // is none.
  template <class F>
  bool withAgent(std::string_view localName, F&& f) const {
    const Stripe& s = stripe(localName);
    std::shared_lock lock(s.mutex);
    auto it = s.agents.find(localName);
    if (it == s.agents.end()) return false;
    f(*it->second.agent, it->second.route);
    return true;
  }

 private:
  static constexpr std::size_t kStripes = 64;
  struct Entry {
    core::Agent* agent;
    std::uint64_t route;
  };
  struct Stripe {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string_view, Entry> agents;
  };
  const Stripe& stripe(std::string_view name) const noexcept {
    return stripes_[std::hash<std::string_view>{}(name) % kStripes];
  }
  Stripe& stripe(std::string_view name) noexcept {
    return stripes_[std::hash<std::string_view>{}(name) % kStripes];
  }

  std::array<Stripe, kStripes> stripes_;
  std::atomic<NameIndex*> index_{nullptr};
};

}  // namespace vemo::runtime::detail
