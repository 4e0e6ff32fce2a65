// Agents by local name in one flat table: open addressing with linear
// probing, 8 bytes an entry and no allocation per agent, so a table sized
// up front for a known number of agents takes about 11 bytes for each and
// finds one with a single cache miss before the agent's route slot.
//
// Each entry keeps the upper half of its name's hash (which also gives its
// home position) and the index of the agent's route slot (runtime/Routes.h),
// which holds the agent while the entry exists; the name itself is read
// from the agent. Removal shifts the entries after it back, so a table
// never fills with tombstones.
//
// Thread-compatible: the directory guards each table with its stripe's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/Routes.h"
#include "vemo/core/Agent.h"

namespace vemo::runtime::detail {

class NameTable {
 public:
  struct Entry {
    std::uint32_t tag = 0;   // hash >> 32
    std::uint32_t slot = 0;  // route slot index + 1; 0: a free entry

    bool used() const noexcept { return slot != 0; }
    std::uint32_t routeSlot() const noexcept { return slot - 1; }
    core::Agent& agent() const noexcept { return *Routes::agentIn(slot - 1); }
  };

  // The entry for `name` (whose hash is `hash`), or null. Entries move at
  // later changes.
  const Entry* find(std::string_view name, std::uint64_t hash) const noexcept;
  // Adds an entry for `name` unless the name is taken (false then), with
  // the route slot that `open()` returns: an open route's, whose agent is
  // named `name`. `open` runs only for a name not taken; if it throws,
  // nothing is added.
  template <class Open>
  bool insert(std::string_view name, std::uint64_t hash, Open&& open) {
    if (capacity_ == 0 || full(size_ + 1)) grow();
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    Entry& e = entries_[probe(name, tag)];
    if (e.used()) return false;
    const std::uint32_t slot = open();
    e = Entry{tag, slot + 1};
    ++size_;
    return true;
  }
  // Removes the entry of `agent` (found by its name); false if not there.
  bool erase(const core::Agent& agent, std::uint64_t hash) noexcept;
  // Room for `total` entries without growing.
  void reserve(std::size_t total);
  // Asks for the entry where probing for `hash` starts, ahead of an insert
  // or a look-up: in a large table it is a cache miss of its own. Needs no
  // lock: it reads the table's place and size from copies that a rehash
  // updates, and a prefetch of a table just replaced touches nothing.
  void prefetch(std::uint64_t hash) const noexcept {
    const Entry* base = hintEntries_.load(std::memory_order_relaxed);
    const std::uint64_t capacity = hintCapacity_.load(std::memory_order_relaxed);
    const std::uint64_t tag = hash >> 32;
    // In integers: with a mismatched pair the address may lie past the table.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base) +
                              static_cast<std::uintptr_t>((tag * capacity) >> 32) * sizeof(Entry);
    if (base != nullptr) __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  template <class F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (entries_[i].used()) f(entries_[i]);
    }
  }

 private:
  // Where probing for `tag` starts: the tag scaled to the capacity, which
  // need not be a power of two.
  std::size_t home(std::uint32_t tag) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{tag} * capacity_) >> 32);
  }
  std::size_t next(std::size_t i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }
  std::size_t probe(std::string_view name, std::uint32_t tag) const noexcept;
  void grow();
  void rehash(std::size_t capacity);
  // At most 3/4 full: linear probing stays short (two or three entries
  // looked at to find a name, under ten to learn that it is not there).
  static std::size_t capacityFor(std::size_t entries) noexcept { return entries + entries / 3 + 1; }
  bool full(std::size_t entries) const noexcept { return entries * 4 > capacity_ * 3; }

  std::unique_ptr<Entry[]> entries_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  // entries_ and capacity_ for `prefetch`, which reads them without the
  // lock, on a line of their own: inserts on other threads, which write
  // size_ and the lock beside it, do not take it from the reader's cache.
  alignas(64) std::atomic<const Entry*> hintEntries_{nullptr};
  std::atomic<std::uint64_t> hintCapacity_{0};
};

}  // namespace vemo::runtime::detail
