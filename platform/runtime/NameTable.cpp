// NameTable: probing, growth and removal by backward shift.
#include "runtime/NameTable.h"

#include <algorithm>

namespace vemo::runtime::detail {

std::size_t NameTable::probe(std::string_view name, std::uint32_t tag) const noexcept {
  std::size_t i = home(tag);
  for (;;) {
    const Entry& e = entries_[i];
    if (!e.used() || (e.tag == tag && e.agent().getLocalName() == name)) return i;
    i = next(i);
  }
}

const NameTable::Entry* NameTable::find(std::string_view name, std::uint64_t hash) const noexcept {
  if (size_ == 0) return nullptr;
  const Entry& e = entries_[probe(name, static_cast<std::uint32_t>(hash >> 32))];
  return e.used() ? &e : nullptr;
}

void NameTable::grow() { rehash(capacityFor(std::max<std::size_t>(16, 2 * size_))); }

bool NameTable::erase(const core::Agent& agent, std::uint64_t hash) noexcept {
  if (size_ == 0) return false;
  std::size_t hole = probe(agent.getLocalName(), static_cast<std::uint32_t>(hash >> 32));
  if (!entries_[hole].used() || &entries_[hole].agent() != &agent) return false;
  // Moves back every later entry of the run whose home is not between the
  // hole and itself, so that each stays reachable from its home.
  for (std::size_t j = next(hole);; j = next(j)) {
    const Entry& e = entries_[j];
    if (!e.used()) break;
    const std::size_t h = home(e.tag);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    entries_[hole] = e;
    hole = j;
  }
  entries_[hole] = Entry{};
  --size_;
  return true;
}

void NameTable::reserve(std::size_t total) {
  if (total > size_ && full(total)) rehash(capacityFor(total));
}

void NameTable::rehash(std::size_t capacity) {
  auto old = std::move(entries_);
  const std::size_t oldCapacity = capacity_;
  entries_ = std::make_unique<Entry[]>(capacity);
  capacity_ = capacity;
  // Place and size may be read apart, from the old table and the new: a
  // prefetch of any address is harmless.
  hintEntries_.store(entries_.get(), std::memory_order_relaxed);
  hintCapacity_.store(capacity, std::memory_order_relaxed);
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    const Entry& e = old[i];
    if (!e.used()) continue;
    std::size_t j = home(e.tag);
    while (entries_[j].used()) j = next(j);
    entries_[j] = e;
  }
}

}  // namespace vemo::runtime::detail
