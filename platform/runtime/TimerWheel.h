// A hierarchical timing wheel: pending waits in O(1) per insert and removal,
// whatever their number, with 1 ms resolution.
//
// Eleven levels of 64 slots cover all 64-bit times. Level L slot s holds
// nodes due in the s-th 64^L ms span of the current level-(L+1) span; when
// time reaches a slot of level L > 0, its nodes move down ("cascade"). Most
// waits live in the lowest three levels. `advance` jumps over empty
// stretches using per-level occupancy masks, so idle time costs nothing.
//
// Node must have members `timerPrev_`, `timerNext_` (Node*), `timerDue_`
// (uint64_t) and `timerSlot_` (uint16_t), and befriend TimerWheel<Node>.
//
// Thread-compatible: one thread uses a wheel.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

namespace vemo::runtime::detail {

template <class Node>
class TimerWheel {
 public:
  static constexpr unsigned kBits = 6;
  static constexpr unsigned kSlots = 1u << kBits;
  static constexpr unsigned kLevels = 11;
  static constexpr std::uint16_t kNotQueued = 0xFFFF;
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  explicit TimerWheel(std::uint64_t start = 0) noexcept : now_(start) {}
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  std::uint64_t now() const noexcept { return now_; }
  std::size_t size() const noexcept { return size_; }
  static bool queued(const Node* n) noexcept { return n->timerSlot_ != kNotQueued; }

  // Queues `n` to expire at `due` (clamped to at least now + 1).
  void insert(Node* n, std::uint64_t due) noexcept {
    if (due <= now_) due = now_ + 1;
    if (due == kNever) due = kNever - 1;
    n->timerDue_ = due;
    place(n);
    ++size_;
  }

  void remove(Node* n) noexcept {
    if (!queued(n)) return;
    unlink(n);
    --size_;
  }

  // The earliest time at which `advance` has work: the due time of the next
  // node, or the start of the slot that holds it. kNever when empty.
  std::uint64_t nextEvent() const noexcept {
    std::uint64_t best = kNever;
    for (unsigned level = 0; level < kLevels; ++level) {
      const unsigned shift = kBits * level;
      const unsigned index = static_cast<unsigned>((now_ >> shift) & (kSlots - 1));
      const std::uint64_t above =
          index + 1 < kSlots ? occupied_[level] & (~std::uint64_t{0} << (index + 1)) : 0;
      if (above == 0) continue;
      const auto slot = static_cast<unsigned>(std::countr_zero(above));
      const unsigned upper = shift + kBits;
      const std::uint64_t base = upper >= 64 ? 0 : (now_ >> upper) << upper;
      const std::uint64_t start = base | (std::uint64_t{slot} << shift);
      if (start < best) best = start;
    }
    return best;
  }

  // Moves time to `t` (never backwards) and calls `expired(Node*)` for each
  // node due at or before it, in due order. `expired` may insert nodes.
  template <class F>
  void advance(std::uint64_t t, F&& expired) {
    expireCurrent(expired);
    while (now_ < t) {
      const std::uint64_t next = nextEvent();
      if (next > t) {
        now_ = t;
        return;
      }
      const std::uint64_t old = now_;
      now_ = next;
      for (unsigned level = kLevels - 1; level > 0; --level) {
        const unsigned shift = kBits * level;
        if ((old >> shift) != (now_ >> shift)) cascade(level, (now_ >> shift) & (kSlots - 1));
      }
      expireCurrent(expired);
    }
  }

 private:
  struct Slot {
    Node* head = nullptr;
    Node* tail = nullptr;
  };

  void place(Node* n) noexcept {
    unsigned level = 0;
    if (n->timerDue_ > now_) {
      const auto highest = static_cast<unsigned>(63 - std::countl_zero(n->timerDue_ ^ now_));
      level = highest / kBits;
    }
    const unsigned index =
        level == 0 && n->timerDue_ <= now_
            ? static_cast<unsigned>(now_ & (kSlots - 1))
            : static_cast<unsigned>((n->timerDue_ >> (kBits * level)) & (kSlots - 1));
    Slot& s = slots_[level][index];
    n->timerSlot_ = static_cast<std::uint16_t>(level * kSlots + index);
    n->timerNext_ = nullptr;
    n->timerPrev_ = s.tail;
    if (s.tail != nullptr) {
      s.tail->timerNext_ = n;
    } else {
      s.head = n;
    }
    s.tail = n;
    occupied_[level] |= std::uint64_t{1} << index;
  }

  void unlink(Node* n) noexcept {
    const unsigned level = n->timerSlot_ / kSlots;
    const unsigned index = n->timerSlot_ % kSlots;
    Slot& s = slots_[level][index];
    if (n->timerPrev_ != nullptr) {
      n->timerPrev_->timerNext_ = n->timerNext_;
    } else {
      s.head = n->timerNext_;
    }
    if (n->timerNext_ != nullptr) {
      n->timerNext_->timerPrev_ = n->timerPrev_;
    } else {
      s.tail = n->timerPrev_;
    }
    if (s.head == nullptr) occupied_[level] &= ~(std::uint64_t{1} << index);
    n->timerPrev_ = n->timerNext_ = nullptr;
    n->timerSlot_ = kNotQueued;
  }

  Node* detach(unsigned level, unsigned index) noexcept {
    Slot& s = slots_[level][index];
    Node* list = s.head;
    s.head = s.tail = nullptr;
    occupied_[level] &= ~(std::uint64_t{1} << index);
    return list;
  }

  void cascade(unsigned level, std::uint64_t index) noexcept {
    Node* n = detach(level, static_cast<unsigned>(index));
    while (n != nullptr) {
      Node* after = n->timerNext_;
      place(n);
      n = after;
    }
  }

  template <class F>
  void expireCurrent(F& expired) {
    Node* n = detach(0, static_cast<unsigned>(now_ & (kSlots - 1)));
    while (n != nullptr) {
      Node* after = n->timerNext_;
      n->timerPrev_ = n->timerNext_ = nullptr;
      n->timerSlot_ = kNotQueued;
      --size_;
      expired(n);
      n = after;
    }
  }

  std::uint64_t now_;
  std::size_t size_ = 0;
  std::array<std::uint64_t, kLevels> occupied_{};
  std::array<std::array<Slot, kSlots>, kLevels> slots_{};
};

}  // namespace vemo::runtime::detail
