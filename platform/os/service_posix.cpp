#include "platform/os/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrin::os {

namespace {

// The service manager's notification socket, systemd's readiness protocol (sd_notify(3), without
// libsystemd): a datagram "READY=1" to the AF_UNIX address that NOTIFY_SOCKET names, a path, or
// with '@' first a name in the abstract namespace. Empty (length 0) when there is none.
sockaddr_un notifyAddress{};
socklen_t notifyAddressLength = 0;

}  // namespace

// systemd starts the daemon as it is; a unit of Type=notify also gives it NOTIFY_SOCKET. It is
// read here, first thing in main and before any thread exists (the variable is then removed, and
// changing the environment while other threads may read it, as the C library does for TZ, is not
// safe), so that reportServing can send to it from the serving thread.
void attachToServiceManager() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr) return;
  const std::string_view name(variable);
  // Nothing the daemon may start later inherits the service manager's socket.
  ::unsetenv("NOTIFY_SOCKET");
  // A name that is neither form, or too long for the address, is ignored, as sd_notify does.
  if (name.size() < 2 || (name.front() != '/' && name.front() != '@') ||
      name.size() > sizeof notifyAddress.sun_path) {
    return;
  }
  notifyAddress.sun_family = AF_UNIX;
  std::memcpy(notifyAddress.sun_path, name.data(), name.size());
  if (name.front() == '@') notifyAddress.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path needs no terminating zero within the length.
  notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

// The listener is open: the service manager is told the daemon is ready, once. A failure to tell
// it changes nothing for serving; systemd then reports the start as failed or timed out.
void reportServing() noexcept {
  if (notifyAddressLength == 0) return;
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket >= 0) {
    static constexpr std::string_view ready = "READY=1";
    (void)::sendto(socket, ready.data(), ready.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&notifyAddress), notifyAddressLength);
    ::close(socket);
  }
  notifyAddressLength = 0;
}

// What only the Windows service manager asks of its service (see service.hpp): under systemd a
// start does not wait for a taken port, and a stop is the end of the process.
bool runningAsService() noexcept { return false; }

void reportStartProgress(std::chrono::milliseconds) noexcept {}

void onServiceStop(void (*)() noexcept) noexcept {}

void exitProcess(int status) noexcept { std::_Exit(status); }

}  // namespace kestrin::os
