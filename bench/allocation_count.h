// The heap allocations of a benchmark program, counted by replacements of
// the global allocation functions (allocation_count.cpp, compiled into the
// program that wants them). Counting is off until switched on, so that a
// run that does not ask pays one load per allocation and nothing more.
#pragma once

#include <cstdint>

namespace vemo::bench {

void countAllocations(bool on) noexcept;
bool countingAllocations() noexcept;
// Allocations counted so far, by every thread.
std::uint64_t allocationsCounted() noexcept;

}  // namespace vemo::bench
