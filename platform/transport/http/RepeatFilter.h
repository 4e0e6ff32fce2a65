// The ids of the messages taken lately, each with its sender's URL, so that
// a message sent again (the sender's retry after its connection failed
// before the answer came) is recognised and not delivered twice. Keeps the
// last `capacity` ids: memory stays bounded.
//
// The keys sit in a ring of strings reused once all are in use, and are
// found through an open-addressing table (linear probing, at most half
// full) of ring positions, each beside the low bits of its key's hash, so
// that a message costs one hash and mostly one probe, the ring being read
// only where those bits match; nothing is allocated once the ring is full.
// Only equal keys count as seen: a hash shared by two keys costs a compare.
//
// Not thread-safe: used on the transport's I/O thread only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::transport::http {

class RepeatFilter {
 public:
  explicit RepeatFilter(std::size_t capacity = std::size_t{1} << 14)
      : capacity_(capacity == 0 ? 1 : capacity),
        slots_(std::bit_ceil(capacity_ * 2), kEmpty),
        mask_(slots_.size() - 1) {}
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // True unless the message `id` from `sender` is among those kept; keeps it.
  bool firstTime(std::string_view sender, std::string_view id) {
    // The sender's length first, so that no two pairs make one key. Built
    // in storage that is reused.
    key_.clear();
    key_.append(std::to_string(sender.size())).append(1, ':').append(sender).append(id);
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key_));
    std::size_t at = hash & mask_;
    for (; slots_[at] != kEmpty; at = (at + 1) & mask_) {
      if (hashOf(slots_[at]) == hash && ring_[entryOf(slots_[at])].key == key_) return false;
    }
    std::uint32_t entry = 0;
    if (ring_.size() < capacity_) {
      entry = static_cast<std::uint32_t>(ring_.size());
      ring_.emplace_back();
    } else {
      entry = static_cast<std::uint32_t>(next_);
      next_ = (next_ + 1) % capacity_;
      forget(entry);
      // The slot found free above may have taken a moved entry: look again.
      at = hash & mask_;
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
    }
    Entry& e = ring_[entry];
    e.key.swap(key_);
    e.hash = hash;
    slots_[at] = std::uint64_t{hash} << 32 | entry;
    return true;
  }

 private:
  // A slot: the low 32 bits of its key's hash above the key's ring position.
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  static std::uint32_t hashOf(std::uint64_t slot) noexcept {
    return static_cast<std::uint32_t>(slot >> 32);
  }
  static std::uint32_t entryOf(std::uint64_t slot) noexcept {
    return static_cast<std::uint32_t>(slot);
  }

  struct Entry {
    std::string key;
    std::uint32_t hash = 0;
  };

  // Takes ring entry `entry` out of the table; the entries probed past its
  // slot move back so that each stays reachable from its home slot.
  void forget(std::uint32_t entry) {
    std::size_t hole = ring_[entry].hash & mask_;
    while (slots_[hole] == kEmpty || entryOf(slots_[hole]) != entry) hole = (hole + 1) & mask_;
    for (std::size_t next = (hole + 1) & mask_; slots_[next] != kEmpty; next = (next + 1) & mask_) {
      const std::size_t home = hashOf(slots_[next]) & mask_;
      // Whether `home` lies cyclically in (hole, next]: then it stays.
      const bool stays = ((next - home) & mask_) < ((next - hole) & mask_);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = kEmpty;
  }

  std::size_t capacity_;
  std::vector<Entry> ring_;  // the keys kept; once full, a ring
  std::size_t next_ = 0;     // of a full ring, the oldest
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
  std::string key_;
};

}  // namespace vemo::transport::http
