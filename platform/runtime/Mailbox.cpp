// The mailbox: a lock-free stack for other threads, a list for the owner.
#include "runtime/Mailbox.h"

namespace vemo::runtime::detail {

Mailbox::~Mailbox() {
  while (pop()) {
  }
}

Mailbox::Push Mailbox::push(std::unique_ptr<Message>& msg, std::uint32_t limit) noexcept {
  if (pushed_.fetch_add(1, std::memory_order_seq_cst) + owned_.load(std::memory_order_relaxed) >=
      limit) {
    pushed_.fetch_sub(1, std::memory_order_relaxed);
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

Mailbox::Push Mailbox::pushOwn(std::unique_ptr<Message>& msg, std::uint32_t limit) noexcept {
  // Messages from other threads already on the stack go first: arrival
  // order, and none of them waits behind a stream of local ones.
  if (stack_.load(std::memory_order_relaxed) != nullptr) takeStack();
  if (size() >= limit) return Push::Full;
  Message* m = msg.release();
  append(m, m, 1);
  return Push::Accepted;
}

void Mailbox::append(Message* first, Message* last, std::uint32_t n) noexcept {
  if (tail_ == nullptr) {
    next(last) = first;
  } else {
    next(last) = next(tail_);
    next(tail_) = first;
  }
  tail_ = last;
  owned_.store(owned_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Mailbox::takeStack() noexcept {
  Message* m = stack_.exchange(nullptr, std::memory_order_acquire);
  if (m == nullptr) return;
  // Reverse into arrival order.
  Message* const newest = m;
  Message* reversed = nullptr;
  std::uint32_t n = 0;
  while (m != nullptr) {
    Message* after = next(m);
    next(m) = reversed;
    reversed = m;
    m = after;
    ++n;
  }
  // Counted in the owner's list before they leave the stack's count, so
  // that `size` never reads fewer than wait.
  append(reversed, newest, n);
  pushed_.fetch_sub(n, std::memory_order_relaxed);
}

std::unique_ptr<Mailbox::Message> Mailbox::pop() noexcept {
  if (tail_ == nullptr) {
    if (stack_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    takeStack();
    if (tail_ == nullptr) return nullptr;
  }
  Message* m = next(tail_);
  if (m == tail_) {
    tail_ = nullptr;
  } else {
    next(tail_) = next(m);
  }
  next(m) = nullptr;
  owned_.store(owned_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return std::unique_ptr<Message>(m);
}

}  // namespace vemo::runtime::detail
