#include "platform/os/service.hpp"

#include <cstdlib>

namespace kestrin::os {

// A POSIX service manager (systemd) starts the daemon as it is: nothing to attach to or report.
void attachToServiceManager() {}

bool runningAsService() noexcept { return false; }

void reportStartProgress(std::chrono::milliseconds) noexcept {}

void reportServing() noexcept {}

void onServiceStop(void (*)() noexcept) noexcept {}

void exitProcess(int status) noexcept { std::_Exit(status); }

}  // namespace kestrin::os
