#pragma once
#include <cstdint>

namespace kestrin::os {

// The machine's physical memory in bytes, or 0 where it cannot be read.
std::uint64_t physicalMemoryBytes() noexcept;

// Makes freed large blocks go back to the system at once instead of staying in the heap, so
// that memory a flood of large requests took is returned once they end.
void returnLargeFreedBlocks() noexcept;

// Hands the heap's free pages back to the system: what many smaller blocks of a past flood left
// free between blocks still in use, which the heap itself keeps.
void returnFreedMemory() noexcept;

}  // namespace kestrin::os
