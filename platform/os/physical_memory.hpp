#pragma once
#include <cstdint>

namespace kestrin::os {

// The machine's physical memory in bytes, or 0 where it cannot be read.
std::uint64_t physicalMemoryBytes() noexcept;

// Makes freed large blocks go back to the system at once instead of staying in the heap, so
// that memory a flood of large requests took is returned once they end.
void returnLargeFreedBlocks() noexcept;

}  // namespace kestrin::os
