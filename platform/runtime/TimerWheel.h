// A timing wheel: pending waits in O(1) per insert, whatever their number,
// with 1 ms resolution.
//
// Level 0 is a circular array of 8192 one-millisecond slots: a wait shorter
// than that goes straight into the slot of its due time and never moves
// again, so the common waits (hundreds of ms to a few seconds) cost one
// array push each and nothing later. Longer waits go into coarser levels of
// 64 slots each (8.192 s, 524 s, ... per slot) and move down when time
// reaches their slot. `advance` jumps over empty stretches using occupancy
// bitmaps, so idle time costs nothing.
//
// A slot is an array of node pointers, so that expiring a slot of many
// nodes (a million agents' waits) asks for the nodes a few ahead while it
// hands out the current one, instead of finding each node through the one
// before. Nodes leave a slot newest first, as from the front of a list.
//
// `Links` reaches a node's three wheel fields: `index(n)` (uint32_t&, its
// place in its slot), `due(n)` (uint64_t&) and `slot(n)` (uint16_t&, also
// for a const node). By default they are the node's members `timerIndex_`,
// `timerDue_` and `timerSlot_`. Removal (rare: an agent leaving) moves the
// newer nodes of its slot down by one.
//
// Inserting may allocate: a slot's array grows as it fills and is freed
// when the slot empties, so memory follows the waits pending.
// `expired` callbacks may insert nodes but not remove them.
//
// Thread-compatible: one thread uses a wheel.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace vemo::runtime::detail {

template <class Node>
struct MemberTimerLinks {
  static std::uint32_t& index(Node* n) noexcept { return n->timerIndex_; }
  static std::uint64_t& due(Node* n) noexcept { return n->timerDue_; }
  static std::uint16_t& slot(Node* n) noexcept { return n->timerSlot_; }
  static std::uint16_t slot(const Node* n) noexcept { return n->timerSlot_; }
};

template <class Node, class Links = MemberTimerLinks<Node>>
class TimerWheel {
 public:
  static constexpr unsigned kNearBits = 13;
  static constexpr std::uint64_t kNearSlots = std::uint64_t{1} << kNearBits;
  static constexpr unsigned kFarBits = 6;
  static constexpr unsigned kFarSlots = 1u << kFarBits;
  static constexpr unsigned kFarLevels = 8;  // 13 + 6 * 8 = 61 bits of time
  static constexpr std::uint16_t kNotQueued = 0xFFFF;
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  explicit TimerWheel(std::uint64_t start = 0) noexcept : now_(start) {}
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  std::uint64_t now() const noexcept { return now_; }
  std::size_t size() const noexcept { return size_; }
  // Whether `n` waits in this wheel. Expiry leaves a node's fields as they
  // were (so that handing out a slot touches none of its nodes): a node is
  // queued only where its fields say and that place still holds it.
  bool queued(const Node* n) const noexcept {
    const std::uint16_t id = Links::slot(n);
    if (id == kNotQueued) return false;
    const Slot& s = slot(id);
    const std::uint32_t i = Links::index(const_cast<Node*>(n));
    return i < s.size() && s[i] == n;
  }

  // Queues `n` to expire at `due`, at least 1 ms from now and at most the
  // wheel's span.
  void insert(Node* n, std::uint64_t due) noexcept {
    if (due <= now_) due = now_ + 1;
    constexpr std::uint64_t kMaxWait =
        (std::uint64_t{1} << (kNearBits + kFarBits * kFarLevels)) - 1;
    if (due - now_ > kMaxWait) due = now_ + kMaxWait;
    Links::due(n) = due;
    place(n);
    ++size_;
  }

  void remove(Node* n) noexcept {
    if (!queued(n)) return;
    Slot& s = slot(Links::slot(n));
    for (std::size_t i = Links::index(n); i + 1 < s.size(); ++i) {
      s[i] = s[i + 1];
      Links::index(s[i]) = static_cast<std::uint32_t>(i);
    }
    s.pop_back();
    if (s.empty()) {
      clearOccupied(Links::slot(n));
      Slot().swap(s);
    }
    Links::slot(n) = kNotQueued;
    --size_;
  }

  // The earliest time at which `advance` has work: a due time, or the start
  // of a far slot whose nodes then move down. kNever when empty.
  std::uint64_t nextEvent() const noexcept {
    std::uint64_t best = kNever;
    const std::uint64_t near = nextNearDistance();
    if (near != 0) best = now_ + near;
    for (unsigned level = 1; level <= kFarLevels; ++level) {
      const std::uint64_t mask = farOccupied_[level - 1];
      if (mask == 0) continue;
      const unsigned shift = farShift(level);
      const auto index = static_cast<unsigned>((now_ >> shift) & (kFarSlots - 1));
      // Far nodes sit 1..63 slots ahead of the current one, wrapping around.
      const std::uint64_t rotated = std::rotr(mask, static_cast<int>(index));
      const std::uint64_t ahead = rotated & ~std::uint64_t{1};
      if (ahead == 0) continue;
      const auto distance = static_cast<std::uint64_t>(std::countr_zero(ahead));
      const std::uint64_t start = ((now_ >> shift) + distance) << shift;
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
      for (unsigned level = kFarLevels; level >= 1; --level) {
        const unsigned shift = farShift(level);
        if ((old >> shift) != (now_ >> shift)) cascade(level, (now_ >> shift) & (kFarSlots - 1));
      }
      expireCurrent(expired);
    }
  }

 private:
  static constexpr unsigned farShift(unsigned level) noexcept {
    return kNearBits + kFarBits * (level - 1);
  }
  // Slot ids: 0..8191 near, then 64 per far level.
  static constexpr std::uint16_t farId(unsigned level, std::uint64_t index) noexcept {
    return static_cast<std::uint16_t>(kNearSlots + (level - 1) * kFarSlots + index);
  }

  using Slot = std::vector<Node*>;

  Slot& slot(std::uint16_t id) noexcept {
    return id < kNearSlots ? near_[id]
                           : far_[(id - kNearSlots) / kFarSlots][(id - kNearSlots) % kFarSlots];
  }
  const Slot& slot(std::uint16_t id) const noexcept {
    return const_cast<TimerWheel*>(this)->slot(id);
  }
  void setOccupied(std::uint16_t id) noexcept {
    if (id < kNearSlots) {
      nearBits_[id / 64] |= std::uint64_t{1} << (id % 64);
      nearSummary_[id / 4096] |= std::uint64_t{1} << ((id / 64) % 64);
    } else {
      const unsigned f = id - static_cast<unsigned>(kNearSlots);
      farOccupied_[f / kFarSlots] |= std::uint64_t{1} << (f % kFarSlots);
    }
  }
  void clearOccupied(std::uint16_t id) noexcept {
    if (id < kNearSlots) {
      nearBits_[id / 64] &= ~(std::uint64_t{1} << (id % 64));
      if (nearBits_[id / 64] == 0)
        nearSummary_[id / 4096] &= ~(std::uint64_t{1} << ((id / 64) % 64));
    } else {
      const unsigned f = id - static_cast<unsigned>(kNearSlots);
      farOccupied_[f / kFarSlots] &= ~(std::uint64_t{1} << (f % kFarSlots));
    }
  }

  // Distance (1..8191) from now to the next occupied near slot; 0 if none.
  std::uint64_t nextNearDistance() const noexcept {
    const std::uint64_t from = (now_ + 1) & (kNearSlots - 1);
    const std::uint64_t found = findNear(from);
    if (found == kNever) return 0;
    return ((found - now_) & (kNearSlots - 1));
  }
  // The first occupied near slot at or after `from`, circularly.
  std::uint64_t findNear(std::uint64_t from) const noexcept {
    // Within from's word.
    const std::uint64_t word = from / 64;
    const std::uint64_t inWord = nearBits_[word] & (~std::uint64_t{0} << (from % 64));
    if (inWord != 0) return word * 64 + static_cast<std::uint64_t>(std::countr_zero(inWord));
    // Later words, then wrap to the start, through the summary bits.
    for (int pass = 0; pass < 2; ++pass) {
      const std::uint64_t firstWord = pass == 0 ? word + 1 : 0;
      const std::uint64_t lastWord = pass == 0 ? kNearSlots / 64 : word + 1;
      for (std::uint64_t s = firstWord / 64; s * 64 < lastWord; ++s) {
        std::uint64_t bits = nearSummary_[s];
        if (s == firstWord / 64) bits &= ~std::uint64_t{0} << (firstWord % 64);
        while (bits != 0) {
          const std::uint64_t w = s * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
          if (w >= lastWord) break;
          const std::uint64_t b = nearBits_[w];
          if (b != 0) return w * 64 + static_cast<std::uint64_t>(std::countr_zero(b));
          bits &= bits - 1;
        }
      }
    }
    return kNever;
  }

  void place(Node* n) noexcept {
    const std::uint64_t due = Links::due(n);
    std::uint16_t id = 0;
    if (due <= now_ || due - now_ < kNearSlots) {
      // A node due now (moved down at its due time) goes into the current
      // slot, which is expired right after.
      id = static_cast<std::uint16_t>((due <= now_ ? now_ : due) & (kNearSlots - 1));
    } else {
      unsigned level = 1;
      while (level < kFarLevels &&
             (due >> farShift(level)) - (now_ >> farShift(level)) >= kFarSlots) {
        ++level;
      }
      id = farId(level, (due >> farShift(level)) & (kFarSlots - 1));
    }
    Slot& s = slot(id);
    Links::index(n) = static_cast<std::uint32_t>(s.size());
    Links::slot(n) = id;
    s.push_back(n);
    setOccupied(id);
  }

  void cascade(unsigned level, std::uint64_t index) noexcept {
    const std::uint16_t id = farId(level, index);
    if (slot(id).empty()) return;
    Slot moving;
    moving.swap(slot(id));
    clearOccupied(id);
    // Newest first, as they would leave the slot.
    for (std::size_t i = moving.size(); i-- > 0;) place(moving[i]);
  }

  template <class F>
  void expireCurrent(F& expired) {
    const auto id = static_cast<std::uint16_t>(now_ & (kNearSlots - 1));
    Slot& s = near_[id];
    if (s.empty()) return;
    clearOccupied(id);
    // Walked in place: `expired` can only insert into other slots (a node
    // is due 1 ms from now at the earliest). The nodes themselves are not
    // read or written here: with many waits each would be a cache miss,
    // paid again by whoever touches the node next.
    for (std::size_t i = s.size(); i-- > 0;) {
      --size_;
      expired(s[i]);
    }
    // An empty slot holds no memory: only slots with waits pending do.
    Slot().swap(s);
  }

  std::uint64_t now_;
  std::size_t size_ = 0;
  std::array<Slot, kNearSlots> near_{};
  std::array<std::uint64_t, kNearSlots / 64> nearBits_{};
  std::array<std::uint64_t, kNearSlots / 4096> nearSummary_{};
  std::array<std::array<Slot, kFarSlots>, kFarLevels> far_{};
  std::array<std::uint64_t, kFarLevels> farOccupied_{};
};

}  // namespace vemo::runtime::detail
