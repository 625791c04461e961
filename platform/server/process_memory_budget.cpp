#include "platform/server/process_memory_budget.hpp"

#include "platform/os/physical_memory.hpp"

namespace kestrin::http {

MemoryBudget& processMemoryBudget() {
  static MemoryBudget budget(memoryLimitsFor(os::physicalMemoryBytes()));
  return budget;
}

}  // namespace kestrin::http
