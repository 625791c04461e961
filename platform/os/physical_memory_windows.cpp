#include "platform/os/physical_memory.hpp"

#include <windows.h>

namespace kestrin::os {

std::uint64_t physicalMemoryBytes() noexcept {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

// The system heap already gives large blocks their own virtual allocation, released when freed.
void returnLargeFreedBlocks() noexcept {}

// The system heap decommits free pages by itself.
void returnFreedMemory() noexcept {}

}  // namespace kestrin::os
