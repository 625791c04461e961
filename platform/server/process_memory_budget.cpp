#include "platform/server/process_memory_budget.hpp"

#include "platform/os/physical_memory.hpp"

namespace kestrin::server {

http::MemoryBudget& processMemoryBudget() {
  static http::MemoryBudget budget(http::memoryLimitsFor(os::physicalMemoryBytes()), os::returnFreedMemory);
  return budget;
}

}  // namespace kestrin::server
