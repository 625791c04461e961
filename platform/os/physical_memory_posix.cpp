#include "platform/os/physical_memory.hpp"

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrin::os {

std::uint64_t physicalMemoryBytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void returnLargeFreedBlocks() noexcept {
#if defined(__GLIBC__)
  // The allocator otherwise raises its mapping threshold to the largest block freed so far, after
  // which blocks of a megabyte come from the heap and stay there when freed. A fixed threshold
  // keeps every block above it a mapping of its own, unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void returnFreedMemory() noexcept {
#if defined(__GLIBC__)
  // Trims every arena, not only the main heap's top: the free pages between live blocks go too.
  (void)::malloc_trim(0);
#endif
}

}  // namespace kestrin::os
