#include "platform/os/service.hpp"

#include <cstdlib>

namespace kestrin::os {

// A POSIX service manager (systemd) starts the daemon as it is: nothing to attach to or report.
void attachToServiceManager() {}

void reportServing() noexcept {}

void exitProcess(int status) noexcept { std::_Exit(status); }

}  // namespace kestrin::os
