// The platform's agents by local name, each with its route (runtime/Routes.h),
// in flat tables (runtime/NameTable.h) behind striped locks.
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

#include "runtime/NameTable.h"
#include "runtime/Routes.h"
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
  // Room for `more` agents beyond those registered, spread over the stripes.
  void reserve(std::size_t more);
  // Asks for the table entry that an insert of `localName` will look at
  // first, so that the misses of several inserts overlap. Takes no lock.
  void prefetch(std::string_view localName) const noexcept {
    const std::uint64_t h = hash(localName);
    stripes_[h % kStripes].agents.prefetch(h);
  }

  // From now on each inserted name is also given to `index` (null: none).
  void setIndex(NameIndex* index) noexcept { index_.store(index, std::memory_order_release); }
  // Calls `f(agent)` for every agent, one stripe's lock at a time.
  template <class F>
  void forEach(F&& f) const {
    for (const Stripe& s : stripes_) {
      std::shared_lock lock(s.mutex);
      s.agents.forEach([&](const NameTable::Entry& e) { f(e.agent()); });
    }
  }

  // Calls `f(agent, route)` under the entry's lock; returns false if there
  // is none.
  template <class F>
  bool withAgent(std::string_view localName, F&& f) const {
    const std::uint64_t h = hash(localName);
    const Stripe& s = stripes_[h % kStripes];
    std::shared_lock lock(s.mutex);
    const NameTable::Entry* e = s.agents.find(localName, h);
    if (e == nullptr) return false;
    // Under the lock the entry's route is open: its slot holds it.
    f(e->agent(), Routes::current(e->routeSlot()));
    return true;
  }

 private:
  static constexpr std::size_t kStripes = 64;
  // A cache line or more each, so that threads inserting into neighbouring
  // stripes do not share one.
  struct alignas(64) Stripe {
    mutable std::shared_mutex mutex;
    NameTable agents;
  };
  static std::uint64_t hash(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
  }

  std::array<Stripe, kStripes> stripes_;
  std::atomic<NameIndex*> index_{nullptr};
};

}  // namespace vemo::runtime::detail
