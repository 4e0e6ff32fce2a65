// An agent's queue of incoming messages.
//
// Threading: `push` and `size` may be called from any thread; `pop` and the
// destructor only from the thread that runs the owning agent. Producers push
// onto a lock-free stack; the owner takes the whole stack at once and keeps
// it in arrival order, so a producer never waits for the owner.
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

  // The oldest waiting message, or null.
  std::unique_ptr<Message> pop() noexcept;

  // Sequentially consistent, as is the count in `push`: a waiting agent
  // that announces it waits and then reads the size, and a sender that
  // pushes and then reads the announcement, cannot both miss each other.
  std::uint32_t size() const noexcept { return size_.load(std::memory_order_seq_cst); }

  // Owner: asks the memory system for the message `pop` will look at first
  // (the oldest, or the newest pushed when none is taken yet).
  void prefetch() const noexcept {
    const Message* m = head_ != nullptr ? head_ : stack_.load(std::memory_order_relaxed);
    if (m != nullptr) __builtin_prefetch(m, 1);
  }

 private:
  static Message*& next(Message* m) noexcept { return m->link_.next; }

  std::atomic<Message*> stack_{nullptr};  // newest first; pushed by any thread
  Message* head_ = nullptr;               // oldest first; owner only
  std::atomic<std::uint32_t> size_{0};
};

}  // namespace vemo::runtime::detail
