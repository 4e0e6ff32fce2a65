// The runtime's state inside an agent and inside a behaviour, and the one
// way to reach it (StateAccess, the only friend of Agent and Behaviour).
//
// The public classes hold this state as opaque bytes so that installed
// headers carry nothing of the runtime; Agent's and Behaviour's
// constructors create it there, so reaching it costs no indirection.
//
// Threading: as marked on each field. "Owner" is the thread that runs the
// agent's shard (or the controlling thread of a platform run by hand).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/BehaviourList.h"
#include "runtime/Mailbox.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/Behaviour.h"

namespace vemo::runtime {
class Platform;
}

namespace vemo::runtime::detail {

class Shard;
class Delivery;
class Directory;

enum class AgentState : std::uint8_t { Added, Starting, Running, Removed };

struct AgentRuntime {
  // Set before the agent is shared, then read-only; its platform is the
  // shard's (platformOf in runtime/Shard.h), so the agent keeps no pointer
  // of its own to it.
  Shard* shard = nullptr;
  BehaviourList behaviours;  // owner only
  Mailbox mailbox;           // pushed by any thread, popped by the owner
  // Messages taken and sent: written by the owner only, read by anyone.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  std::uint32_t slot = 0;  // index in the shard's agent table; owner only
  // Route slot (runtime/Routes.h) of the receiver of the agent's latest
  // message sent through one, plus 1 (0: none), as a guess at the next one's
  // for the shard's prefetch; owner only.
  std::uint32_t lastSentSlot = 0;
  // Wake bits (runtime/Wake.h): the owner says a behaviour waits for a
  // message, a producer says it has asked the owner to wake it.
  std::atomic<std::uint8_t> wake{0};
  // Written by the owner; read by the operator's inspection from any thread.
  std::atomic<AgentState> state{AgentState::Added};
  std::atomic<bool> watched{false};  // the tap copies its messages (runtime/Tap.h)
  bool messageWaiting = false;       // some behaviour is blocked until a message; owner only
};

// How a behaviour asked to run again.
enum class Wait : std::uint8_t { Soon, Time, Message };

// Owner only. Kept to 16 bytes: with the vtable and `myAgent` a behaviour
// base is 32, so the ring agent's two behaviours fit 48- and 64-byte blocks.
struct BehaviourRuntime {
  union {
    // From a block(ms) call until the step's end: the wait asked for.
    std::int64_t waitMillis = 0;
    // From then on, with `wait` Time: the wheel time it is (or was) due at.
    std::uint64_t timerDue;
    // With `wait` Message: the name record of the receiver of the step's
    // latest local send, as the guess at the next one's for the shard's
    // prefetch; it may be gone by then, so it is never read through.
    const void* sentName;
  };
  std::uint32_t timerIndex = 0;
  std::uint16_t timerSlot = 0xFFFF;  // TimerWheel's "not queued"
  Wait wait = Wait::Soon;
  bool requested : 1 = false;  // a block() call was made in the current step
  bool waitingForMessage : 1 = false;
};

struct StateAccess {
  static AgentRuntime& of(core::Agent& a) noexcept {
    return *std::launder(reinterpret_cast<AgentRuntime*>(a.runtime_));
  }
  static const AgentRuntime& of(const core::Agent& a) noexcept {
    return *std::launder(reinterpret_cast<const AgentRuntime*>(a.runtime_));
  }
  static BehaviourRuntime& of(core::behaviours::Behaviour& b) noexcept {
    return *std::launder(reinterpret_cast<BehaviourRuntime*>(b.runtime_));
  }
  static const BehaviourRuntime& of(const core::behaviours::Behaviour& b) noexcept {
    return *std::launder(reinterpret_cast<const BehaviourRuntime*>(b.runtime_));
  }
  // The address of an agent's state from the agent's address alone, with no
  // access to the agent: for a prefetch of one that may be gone meanwhile.
  static const void* stateAddress(const core::Agent* a) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr std::size_t kOffset = offsetof(core::Agent, runtime_);
#pragma GCC diagnostic pop
    return reinterpret_cast<const std::byte*>(a) + kOffset;
  }
  // Where the constructors create the state.
  static void* storage(core::Agent& a) noexcept { return a.runtime_; }
  static void* storage(core::behaviours::Behaviour& b) noexcept { return b.runtime_; }

  static std::string& localName(core::Agent& a) noexcept { return a.localName_; }
  static std::shared_ptr<const core::Arguments>& arguments(core::Agent& a) noexcept {
    return a.arguments_;
  }
  static void setup(core::Agent& a) { a.setup(); }
  static core::Agent*& agentOf(core::behaviours::Behaviour& b) noexcept { return b.myAgent; }

  // The platform's delivery path (defined in runtime/Delivery.h).
  static Delivery& delivery(Platform& p) noexcept;
  // For the operator's inspection (runtime/Inspection.cpp).
  static Directory& directory(Platform& p) noexcept;
  static std::vector<std::unique_ptr<Shard>>& shards(Platform& p) noexcept;
};

// Behaviours in a TimerWheel.
struct BehaviourTimerLinks {
  using Behaviour = core::behaviours::Behaviour;
  static std::uint32_t& index(Behaviour* b) noexcept { return StateAccess::of(*b).timerIndex; }
  static std::uint64_t& due(Behaviour* b) noexcept { return StateAccess::of(*b).timerDue; }
  static std::uint16_t& slot(Behaviour* b) noexcept { return StateAccess::of(*b).timerSlot; }
  static std::uint16_t slot(const Behaviour* b) noexcept { return StateAccess::of(*b).timerSlot; }
};

}  // namespace vemo::runtime::detail
