#include "platform/os/processor_count.hpp"

#include <windows.h>

#include <bitset>
#include <thread>

namespace kestrin::os {

unsigned usableProcessorCount() noexcept {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(processMask).count());
  }
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

}  // namespace kestrin::os
