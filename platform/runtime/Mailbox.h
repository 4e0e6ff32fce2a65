// An agent's queue of incoming messages.
//
// Threading: `push` and `size` may be called from any thread; `pushOwn`,
// `pop` and the destructor only from the thread that runs the owning agent.
// Producers on other threads push onto a lock-free stack; the owner takes
// the whole stack at once into its own list, in arrival order, so a
// producer never waits for the owner. Messages sent by agents of the
// owner's own shard go straight to that list, without a locked
// instruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime::detail {

class Mailbox {
 public:
  using Message = lang::acl::ACLMessage;

  Mailbox() = default;
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues `msg` (and takes it) unless `limit` messages already wait; on
  // refusal the message stays with the caller.
  enum class Push : std::uint8_t { Accepted, Full };
  Push push(std::unique_ptr<Message>& msg, std::uint32_t limit) noexcept;
  // The same, on the owner's thread: after everything pushed before it.
  Push pushOwn(std::unique_ptr<Message>& msg, std::uint32_t limit) noexcept;

  // The oldest waiting message, or null.
  std::unique_ptr<Message> pop() noexcept;

  // The count of other threads' messages still on the stack is sequentially
  // consistent, as is its increment in `push`: a waiting agent that
  // announces it waits and then reads the size, and a sender that pushes
  // and then reads the announcement, cannot both miss each other. The
  // owner's own list is counted by the owner alone.
  std::uint32_t size() const noexcept {
    return pushed_.load(std::memory_order_seq_cst) + owned_.load(std::memory_order_relaxed);
  }

  // Owner: asks the memory system for the message `pop` will look at first
  // (the oldest, or the newest pushed when none is taken yet).
  void prefetch() const noexcept {
    const Message* m = tail_ != nullptr ? next(tail_) : stack_.load(std::memory_order_relaxed);
    if (m != nullptr) __builtin_prefetch(m, 1);
  }

 private:
  static Message*& next(Message* m) noexcept { return m->link_.next; }
  // Owner: appends the stack, oldest first, to the owner's list.
  void takeStack() noexcept;
  void append(Message* first, Message* last, std::uint32_t n) noexcept;

  std::atomic<Message*> stack_{nullptr};  // newest first; pushed by any thread
  // Owner only: the newest message of the owner's list, which is circular
  // (the newest links to the oldest), or null when it is empty.
  Message* tail_ = nullptr;
  std::atomic<std::uint32_t> pushed_{0};  // messages on the stack (or being taken)
  std::atomic<std::uint32_t> owned_{0};   // messages in the owner's list; written by the owner
};

}  // namespace vemo::runtime::detail
