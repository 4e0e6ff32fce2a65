// The process's table of route slots and its free list.
#include "runtime/Routes.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Guarded by tableMutex(): the home numbers given out, and those free again.
struct HomeNumbers {
  std::vector<std::uint16_t> free;
  std::uint16_t used = 0;  // the highest given out
};
HomeNumbers& homeNumbers() noexcept {
  static HomeNumbers h;
  return h;
}

// Slots go to each thread in runs, taken under one lock for many: threads
// that register agents at once then neither meet at the table's lock for
// each one nor write slots side by side in one cache line, and one
// thread's agents get slots one after the other. What a thread has not
// used of its run goes to the free list when the thread ends.
constexpr std::uint32_t kRunSlots = 256;

struct ThreadRun {
  std::deque<std::uint32_t> slots;
  ThreadRun() = default;
  ThreadRun(const ThreadRun&) = delete;
  ThreadRun& operator=(const ThreadRun&) = delete;
  ~ThreadRun() {
    if (slots.empty()) return;
    std::lock_guard lock(tableMutex());
    FreeSlots& f = freeSlots();
    f.free.insert(f.free.end(), slots.begin(), slots.end());
  }
};

}  // namespace

std::atomic<Routes::Slot*>& Routes::chunk(std::uint32_t i) noexcept {
  static std::atomic<Slot*> chunks[kChunks];
  return chunks[i];
}

RouteHome::RouteHome() {
  std::lock_guard lock(tableMutex());
  HomeNumbers& h = homeNumbers();
  if (!h.free.empty()) {
    number_ = h.free.back();
    h.free.pop_back();
  } else if (h.used < 0xFFFF) {
    number_ = ++h.used;
  } else {
    throw std::length_error("route homes: 65535 shards alive at once");
  }
}

RouteHome::~RouteHome() {
  std::lock_guard lock(tableMutex());
  homeNumbers().free.push_back(number_);
}

std::uint64_t Routes::open(core::Agent& agent, std::uint16_t home) {
  const auto address = reinterpret_cast<std::uintptr_t>(&agent);
  if (address >> kAddressBits != 0) throw std::length_error("route: agent address over 48 bits");
  thread_local ThreadRun run;
  if (run.slots.empty()) {
    std::lock_guard lock(tableMutex());
    FreeSlots& f = freeSlots();
    if (!f.free.empty()) {
      // Freed slots first, oldest first.
      const auto n = std::min<std::size_t>(kRunSlots, f.free.size());
      run.slots.insert(run.slots.end(), f.free.begin(), f.free.begin() + static_cast<long>(n));
      f.free.erase(f.free.begin(), f.free.begin() + static_cast<long>(n));
    } else {
      if (f.used > ~std::uint32_t{0} - kRunSlots) throw std::bad_alloc();
      for (std::uint32_t i = 0; i < kRunSlots; ++i) {
        const std::uint32_t index = f.used++;
        std::atomic<Slot*>& c = chunk(index >> kChunkBits);
        if (c.load(std::memory_order_relaxed) == nullptr) {
          c.store(new Slot[std::size_t{1} << kChunkBits], std::memory_order_release);
        }
        run.slots.push_back(index);
      }
    }
  }
  const std::uint32_t index = run.slots.front();
  run.slots.pop_front();
  Slot& s = slot(std::uint64_t{index} << 32);
  s.resident.store(std::uint64_t{home} << kAddressBits | address, std::memory_order_relaxed);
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
  s.resident.store(0, std::memory_order_relaxed);
  std::lock_guard lock(tableMutex());
  freeSlots().free.push_back(static_cast<std::uint32_t>(route >> 32));
}

const core::AID& AidReplica::onThisThread(const core::AID& source) {
  struct Kept {
    std::shared_ptr<core::AID::Name> name;
    std::shared_ptr<const core::AID::Links> links;
    core::AID replica;
  };
  thread_local Kept kept;
  if (kept.name != source.name_ || kept.links != source.links_) {
    kept.name = source.name_;
    kept.links = source.links_;
    kept.replica = core::AID();
    if (source.name_) kept.replica.name_ = std::make_shared<core::AID::Name>(source.name_->full);
    if (source.links_) {
      kept.replica.links_ = std::make_shared<const core::AID::Links>(*source.links_);
    }
  }
  return kept.replica;
}

}  // namespace vemo::runtime::detail
