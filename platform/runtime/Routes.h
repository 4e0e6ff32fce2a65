// Routes: generation-checked handles to registered agents, so that a
// delivery to a known identifier skips the look-up by name.
//
// A route is one 64-bit word, a slot index and the generation the slot had
// when the agent was registered (0 is no route). The slots live in one
// table for the process, in chunks that are never freed, so any route read
// from any identifier is safe to follow: a stale one (the agent left, or
// another platform's) simply fails its check and the caller falls back to
// the directory. Each slot's state packs its generation (high half) and the
// number of deliveries in progress through it (low half): `close` moves the
// generation on and waits out the deliveries in progress, after which none
// can reach the agent through the slot, as with the directory's lock. Its
// other word packs the agent's address (low 48 bits) and the number of its
// home (high 16), so a slot takes 16 bytes.
//
// Threading: all members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "vemo/core/AID.h"
#include "vemo/core/Agent.h"

namespace vemo::runtime::detail {

// The number of a home (a shard) in route slots: unique among the homes
// alive, never 0 (which is no home).
class RouteHome {
 public:
  RouteHome();  // std::length_error if 65535 homes are alive
  ~RouteHome();
  RouteHome(const RouteHome&) = delete;
  RouteHome& operator=(const RouteHome&) = delete;

  std::uint16_t number() const noexcept { return number_; }

 private:
  std::uint16_t number_;
};

class Routes {
 public:
  // A slot for `agent`, which must stay alive until `close`; `home` numbers
  // the one thread that may close it (the agent's shard), 0 none.
  static std::uint64_t open(core::Agent& agent, std::uint16_t home);
  // After it returns, `pin` fails for `route` and no pin of it is held.
  static void close(std::uint64_t route) noexcept;
  // The slot index of `route`, and the route open in slot `index` now
  // (meaningful while it is open: between `open` and `close`).
  static std::uint32_t slotOf(std::uint64_t route) noexcept {
    return static_cast<std::uint32_t>(route >> 32);
  }
  static std::uint64_t current(std::uint32_t index) noexcept {
    const std::uint64_t route = std::uint64_t{index} << 32;
    return route | (slot(route).state.load(std::memory_order_acquire) >> 32);
  }

  // The agent of the route open in slot `index` (meaningful while it is
  // open, as `current`).
  static core::Agent* agentIn(std::uint32_t index) noexcept {
    return agentOf(slot(std::uint64_t{index} << 32).resident.load(std::memory_order_relaxed));
  }

  // The agent of `route` if it is still registered; it then stays alive
  // until `unpin(route)`. Null (and nothing to unpin) otherwise.
  static core::Agent* pin(std::uint64_t route) noexcept {
    Slot& s = slot(route);
    const std::uint64_t state = s.state.fetch_add(1, std::memory_order_acquire);
    if ((state >> 32) != (route & 0xFFFFFFFFu)) {
      s.state.fetch_sub(1, std::memory_order_release);
      return nullptr;
    }
    return agentOf(s.resident.load(std::memory_order_relaxed));
  }
  static void unpin(std::uint64_t route) noexcept {
    slot(route).state.fetch_sub(1, std::memory_order_release);
  }

  // For code on the thread of `home`, the only one that closes routes of
  // agents at home there: the agent of `route` without a pin, since no
  // close can race with it. Null if the route is stale or not at `home`
  // (always for home 0).
  static core::Agent* peek(std::uint64_t route, std::uint16_t home) noexcept {
    Slot& s = slot(route);
    if ((s.state.load(std::memory_order_acquire) >> 32) != (route & 0xFFFFFFFFu)) return nullptr;
    const std::uint64_t resident = s.resident.load(std::memory_order_relaxed);
    if (home == 0 || homeOf(resident) != home) return nullptr;
    return agentOf(resident);
  }

  // For a prefetch: the agent in slot `index` (any route ever handed out
  // names one) if the slot is at home on the calling thread's `home`; null
  // otherwise. Neither generation nor home is checked against the agent's
  // state: it may be another agent than the route's, or one just gone.
  static const core::Agent* residentAt(std::uint32_t index, std::uint16_t home) noexcept {
    const std::uint64_t resident =
        slot(std::uint64_t{index} << 32).resident.load(std::memory_order_relaxed);
    if (home == 0 || homeOf(resident) != home) return nullptr;
    return agentOf(resident);
  }
  static void prefetch(std::uint32_t index) noexcept {
    __builtin_prefetch(&slot(std::uint64_t{index} << 32));
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> state{0};     // generation << 32 | pins
    std::atomic<std::uint64_t> resident{0};  // home << 48 | the agent's address
  };
  static constexpr unsigned kAddressBits = 48;
  static core::Agent* agentOf(std::uint64_t resident) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address open() packed
    return reinterpret_cast<core::Agent*>(resident & ((std::uint64_t{1} << kAddressBits) - 1));
  }
  static std::uint16_t homeOf(std::uint64_t resident) noexcept {
    return static_cast<std::uint16_t>(resident >> kAddressBits);
  }
  // Chunks of 4096 slots (64 KiB): a small platform touches one.
  static constexpr unsigned kChunkBits = 12;
  static constexpr std::uint32_t kChunks = 1u << (32 - kChunkBits);

  static std::atomic<Slot*>& chunk(std::uint32_t i) noexcept;
  static Slot& slot(std::uint64_t route) noexcept {
    const auto index = static_cast<std::uint32_t>(route >> 32);
    return chunk(index >> kChunkBits)
        .load(std::memory_order_acquire)[index & ((1u << kChunkBits) - 1)];
  }
};

// The route cached in an identifier's shared name record.
struct AidRoute {
  static std::uint64_t get(const core::AID& aid) noexcept {
    return aid.name_ ? aid.name_->route.load(std::memory_order_relaxed) : 0;
  }
  // The address of the record, as a prefetch hint (AidRoute::prefetch).
  static const void* record(const core::AID& aid) noexcept { return aid.name_.get(); }
  // Asks for the lines of the record at `record`, which may be gone: its
  // route and, just before it, the reference counts that copies change.
  static void prefetch(const void* record) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(record);
    __builtin_prefetch(reinterpret_cast<const void*>(at - sizeof(void*)), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + sizeof(core::AID::Name) - 1), 1);
  }
  static void set(const core::AID& aid, std::uint64_t route) noexcept {
    if (aid.name_) aid.name_->route.store(route, std::memory_order_relaxed);
  }
};

// Copies of an identifier share its records and so their reference counts,
// which every copy and drop changes: done on two threads at once, the
// counts' line passes between the cores each time (a million agents' pings
// and failure notices carrying the one "ams" identifier). A thread's replica
// is equal in value and has records of its own; copies made from it stay
// on the thread's cores.
struct AidReplica {
  // The calling thread's replica of `source`, made again when `source`'s
  // records change. It keeps `source`'s records alive, so a record at the
  // same address is always the same record.
  static const core::AID& onThisThread(const core::AID& source);
};

}  // namespace vemo::runtime::detail
