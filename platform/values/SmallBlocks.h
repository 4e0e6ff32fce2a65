// Memory for the small objects a host keeps by the million for their whole
// life: agents, behaviours, the entries of property sets.
//
// General-purpose malloc gives each block a header and rounds it up to 16
// bytes: a 40-byte behaviour takes 48, a 48-byte one 64. Here a block is
// the object's size rounded up to 8 bytes, with no header, cut from 2 MB
// chunks; a freed block is kept for the next block of the same size.
// Chunks are kept for the process's life (memory freed here is reused, not
// returned to the system). A block is aligned to 16 bytes when its size is
// a multiple of 16, otherwise to 8: enough for any object of that size.
// Sizes above kMaxSmallBlock go to ::operator new.
//
// Under AddressSanitizer every block comes from ::operator new, so that
// overflows and uses after free are still found.
//
// Threading: any thread. Each thread cuts and reuses blocks of its own
// without a lock; it hands what it freed beyond a few thousand blocks of
// one size, and all of it when it ends, to a common pool that other
// threads take from before they cut new blocks.
#pragma once

#include <cstddef>

namespace vemo::memory {

inline constexpr std::size_t kMaxSmallBlock = 256;

// `bytes` at least 1. Throws std::bad_alloc when the system has no memory.
void* allocateSmall(std::size_t bytes);
// `p` from allocateSmall with the same `bytes`; null is ignored.
void freeSmall(void* p, std::size_t bytes) noexcept;

}  // namespace vemo::memory
