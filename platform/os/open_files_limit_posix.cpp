#include "platform/os/open_files_limit.hpp"

#include <sys/resource.h>

#if defined(__APPLE__)
#include <limits.h>
#endif

namespace kestrin::os {

void raiseOpenFilesLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
  if (target > OPEN_MAX) target = OPEN_MAX;
#endif
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kestrin::os
