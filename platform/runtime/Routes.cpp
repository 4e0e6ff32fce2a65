// The process's table of route slots and its free list.
#include "runtime/Routes.h"

#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace vemo::runtime::detail {
namespace {

std::mutex& tableMutex() noexcept {
  static std::mutex m;
  return m;
}

// Guarded by tableMutex(). First in, first out, so that a slot's
// generations move on as slowly as the table allows.
struct FreeSlots {
  std::deque<std::uint32_t> free;
  std::uint32_t used = 0;  // slots ever handed out
};
FreeSlots& freeSlots() noexcept {
  static FreeSlots f;
  return f;
}

}  // namespace

std::atomic<Routes::Slot*>& Routes::chunk(std::uint32_t i) noexcept {
  static std::atomic<Slot*> chunks[kChunks];
  return chunks[i];
}

std::uint64_t Routes::open(core::Agent& agent, const void* home) {
  std::uint32_t index = 0;
  {
    std::lock_guard lock(tableMutex());
    FreeSlots& f = freeSlots();
    if (!f.free.empty()) {
      index = f.free.front();
      f.free.pop_front();
    } else {
      if (f.used == ~std::uint32_t{0}) throw std::bad_alloc();
      index = f.used++;
      std::atomic<Slot*>& c = chunk(index >> kChunkBits);
      if (c.load(std::memory_order_relaxed) == nullptr) {
        c.store(new Slot[std::size_t{1} << kChunkBits], std::memory_order_release);
      }
    }
  }
  Slot& s = slot(std::uint64_t{index} << 32);
  s.agent.store(&agent, std::memory_order_relaxed);
  s.home.store(home, std::memory_order_relaxed);
  // Publishes the agent with the new generation; stale routes held the old.
  const std::uint64_t before = s.state.fetch_add(std::uint64_t{1} << 32, std::memory_order_release);
  return std::uint64_t{index} << 32 | (((before >> 32) + 1) & 0xFFFFFFFFu);
}

void Routes::close(std::uint64_t route) noexcept {
  if (route == 0) return;
  Slot& s = slot(route);
  s.state.fetch_add(std::uint64_t{1} << 32, std::memory_order_acq_rel);
  for (unsigned spins = 0; (s.state.load(std::memory_order_acquire) & 0xFFFFFFFFu) != 0; ++spins) {
    if (spins > 64) std::this_thread::yield();
  }
  s.agent.store(nullptr, std::memory_order_relaxed);
  std::lock_guard lock(tableMutex());
  freeSlots().free.push_back(static_cast<std::uint32_t>(route >> 32));
}

}  // namespace vemo::runtime::detail
