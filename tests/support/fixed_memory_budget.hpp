#pragma once
#include "platform/http/memory_budget.hpp"

namespace kestrin::test_support {

// The budget the tests' and fuzz targets' parsers and exchanges charge: the limits the daemon's
// own budget has on a machine of 2 GiB or more, fixed so that a run does not depend on the
// machine it runs on. It lives until the program ends, so exchanges on it keep their thread's
// spare as the server's do.
inline http::MemoryBudget& fixedMemoryBudget() {
  static http::MemoryBudget budget(http::memoryLimitsFor(0));
  return budget;
}

}  // namespace kestrin::test_support
