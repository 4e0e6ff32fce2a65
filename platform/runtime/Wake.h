// The wake handshake between the senders of a message and the thread that
// runs the receiving agent, in one place.
//
// A behaviour that waits for a message costs nothing until one arrives. The
// owner announces the wait (kWaitingForMessage) and then looks at the queue;
// a sender queues its message and then looks for the announcement. All four
// steps are sequentially consistent (the queue's count too, see Mailbox), so
// at least one side sees the other: either the owner finds the message, or
// the sender finds the waiter. Of the senders that find it, the one that
// sets kWakePosted first posts the one wake to the owner's shard; the owner
// clears both bits when it wakes the waiters on such a wake. A message sent
// from the owner's own thread needs no handshake: the owner wakes the
// waiters itself and leaves the bits as they are, so that the next wait's
// announcement, finding its bit still set, costs no locked instruction (a
// bit left set only makes a sender post a wake that finds nothing to do).
//
// Threading: `claim` from any thread; `announce` and `clear` on the owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/RuntimeState.h"

namespace vemo::runtime::detail::wake {

inline constexpr std::uint8_t kWaitingForMessage = 1;
inline constexpr std::uint8_t kWakePosted = 2;

// Sender, after its message is queued: true if this sender must post the
// wake to the agent's shard.
inline bool claim(AgentRuntime& agent) noexcept {
  const std::uint8_t state = agent.wake.load(std::memory_order_seq_cst);
  return (state & kWaitingForMessage) != 0 && (state & kWakePosted) == 0 &&
         (agent.wake.fetch_or(kWakePosted, std::memory_order_acq_rel) & kWakePosted) == 0;
}

// Owner, when a behaviour starts to wait for a message: true if a message
// is queued already, so the waiters are to be woken at once.
// The bit, if still set, was set by this thread and only this thread clears
// it: it is in the order of sequentially consistent operations before the
// size is read, as if set now.
inline bool announce(AgentRuntime& agent) noexcept {
  if ((agent.wake.load(std::memory_order_seq_cst) & kWaitingForMessage) == 0) {
    agent.wake.fetch_or(kWaitingForMessage, std::memory_order_seq_cst);
  }
  return agent.mailbox.size() > 0;
}

// Owner, as it wakes the agent's waiters.
inline void clear(AgentRuntime& agent) noexcept { agent.wake.store(0, std::memory_order_seq_cst); }

}  // namespace vemo::runtime::detail::wake
