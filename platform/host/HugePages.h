// Moving the process's large heap regions onto 2 MB pages once the agents
// are up. A host of a million agents touches them in no order at all: with
// 4 KB pages nearly every message to a cold agent also misses the TLB,
// which on a virtualised machine costs as much as the cache miss itself.
//
// Threading: call from one thread at a time; it only advises the kernel,
// so the workers may run meanwhile (a page being moved stalls its reader
// for the copy of 2 MB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vemo::host {

struct MemoryRegion {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const MemoryRegion&) const = default;
};

// Of the text of /proc/self/smaps, the private anonymous readable and
// writable regions (the heap and malloc's arenas; not stacks, files or
// shared memory) of at least `minBytes` and at least three quarters in
// memory: moving a sparse one (a reservation, a heap with holes given back)
// would fill its gaps.
std::vector<MemoryRegion> denseAnonymousRegions(std::string_view smaps, std::size_t minBytes);

// Asks for 2 MB pages on every such region of this process (madvise
// MADV_HUGEPAGE, for pages touched later) and has those already touched
// moved now (MADV_COLLAPSE, where the kernel has it). Returns the bytes of
// the regions the kernel accepted the advice for; 0 if it has no such
// pages. Never fails: the pages stay as they were.
std::size_t useHugePages(std::size_t minRegionBytes);

}  // namespace vemo::host
