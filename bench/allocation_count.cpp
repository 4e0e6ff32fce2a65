// Counting replacements of the global allocation functions (see
// allocation_count.h).
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> counted{0};

}  // namespace

// GCC, seeing both ends inlined, takes free() of what this operator new
// returned for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vemo::bench {

void countAllocations(bool on) noexcept { counting.store(on, std::memory_order_relaxed); }

bool countingAllocations() noexcept { return counting.load(std::memory_order_relaxed); }

std::uint64_t allocationsCounted() noexcept { return counted.load(std::memory_order_relaxed); }

}  // namespace vemo::bench
