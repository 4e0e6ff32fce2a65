// The runtime's view of an agent's private scheduling state.
#pragma once

#include "vemo/core/Agent.h"

namespace vemo::runtime::detail {

// Opens an agent's private fields to the scheduling code through static functions. Most return
// references, so callers read and change the agent's own storage, and no locking is done here. The
// life-cycle state is the exception: it is held as a plain number and converted on each read and
// write.
enum class AgentState : std::uint8_t { Added, Starting, Running, Removed };

// Agent::wakeState_ bits.
inline constexpr std::uint8_t kWaitingForMessage = 1;
// A separate bit from the one above, so both can be set at once (1 | 2 = 3) and tested
// independently.
inline constexpr std::uint8_t kWakePosted = 2;

struct AgentAccess {
  static std::string& localName(core::Agent& a) noexcept { return a.localName_; }
  static std::shared_ptr<const core::Arguments>& arguments(core::Agent& a) noexcept {
    return a.arguments_;
  }
  static Platform*& platform(core::Agent& a) noexcept { return a.platform_; }
  static Shard*& shard(core::Agent& a) noexcept { return a.shard_; }
  static auto& behaviours(core::Agent& a) noexcept { return a.behaviours_; }
  static core::detail::Mailbox& mailbox(core::Agent& a) noexcept { return a.mailbox_; }
  static std::atomic<std::uint8_t>& wakeState(core::Agent& a) noexcept { return a.wakeState_; }
  static std::uint32_t& slot(core::Agent& a) noexcept { return a.slot_; }
  static std::uint32_t& messageWaiters(core::Agent& a) noexcept { return a.messageWaiters_; }
  static AgentState state(const core::Agent& a) noexcept {
    return static_cast<AgentState>(a.state_);
  }
  static void setState(core::Agent& a, AgentState s) noexcept {
    a.state_ = static_cast<std::uint8_t>(s);
  }
  // Not noexcept, unlike the accessors: whatever setup() throws reaches the caller, which has to
  // handle it.
  static void setup(core::Agent& a) { a.setup(); }
};

}  // namespace vemo::runtime::detail
