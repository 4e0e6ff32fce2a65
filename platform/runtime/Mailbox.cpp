// The mailbox: a lock-free stack for producers, a list for the owner.
#include "runtime/Mailbox.h"

namespace vemo::runtime::detail {

Mailbox::~Mailbox() {
  while (pop()) {
  }
}

Mailbox::Push Mailbox::push(std::unique_ptr<Message>& msg, std::uint32_t limit) noexcept {
  if (size_.fetch_add(1, std::memory_order_seq_cst) >= limit) {
    size_.fetch_sub(1, std::memory_order_relaxed);
    return Push::Full;
  }
  Message* m = msg.release();
  Message* top = stack_.load(std::memory_order_relaxed);
  do {
    next(m) = top;
  } while (
      !stack_.compare_exchange_weak(top, m, std::memory_order_release, std::memory_order_relaxed));
  return Push::Accepted;
}

std::unique_ptr<Mailbox::Message> Mailbox::pop() noexcept {
  if (head_ == nullptr) {
    if (stack_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    // Take everything pushed so far and reverse it into arrival order.
    Message* m = stack_.exchange(nullptr, std::memory_order_acquire);
    Message* reversed = nullptr;
    while (m != nullptr) {
      Message* after = next(m);
      next(m) = reversed;
      reversed = m;
      m = after;
    }
    head_ = reversed;
    if (head_ == nullptr) return nullptr;
  }
  Message* m = head_;
  head_ = next(m);
  next(m) = nullptr;
  size_.fetch_sub(1, std::memory_order_relaxed);
  return std::unique_ptr<Message>(m);
}

}  // namespace vemo::runtime::detail
