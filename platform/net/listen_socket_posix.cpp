#include "platform/net/listen_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"

namespace kestrin::net {

namespace listen_socket {

int startUp() noexcept { return 0; }

NativeSocket create(bool ipv6) noexcept {
  const int family = ipv6 ? AF_INET6 : AF_INET;
#if defined(SOCK_CLOEXEC)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

bool allowIpv4Clients(NativeSocket handle) noexcept {
  int off = 0;
  return ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

// SO_REUSEADDR lets the bind pass the port's connections of an earlier run that are still in
// TIME_WAIT or closing, so a restart binds at once. It never lets two sockets listen on one
// port: that would take SO_REUSEPORT on both, which is never set, so a port that another
// program listens on still fails at bind. A system that refuses it keeps its default rules.
void prepareForBind(NativeSocket handle) noexcept {
  int on = 1;
  (void)::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A setting the system refuses is left as it was; connections are served regardless.
void prepareForConnections(NativeSocket handle) noexcept {
  (void)configureAcceptedSocket(handle);
  deferAcceptUntilData(handle);
}

bool heldAtOneAddress(std::uint16_t) noexcept { return false; }

int addressInUseCode() noexcept { return EADDRINUSE; }

bool bindWildcard(NativeSocket handle, bool ipv6, std::uint16_t port) noexcept {
  if (ipv6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    local.sin6_addr = in6addr_any;
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool listenWithLargestBacklog(NativeSocket handle) noexcept {
  // The kernel silently caps a larger backlog at somaxconn, so ask for exactly that.
  int backlog = SOMAXCONN;
#if defined(__linux__)
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long long value = 0;
  if (file >> value && value > 0) backlog = value > INT_MAX ? INT_MAX : static_cast<int>(value);
#endif
  return ::listen(handle, backlog) == 0;
}

int lastError() noexcept { return errno; }

// EACCES here is a port below 1024 without the right to bind it, which waiting does not change.
bool isAddressTaken(int bindError) noexcept { return bindError == EADDRINUSE; }

}  // namespace listen_socket

std::uint16_t boundPort(NativeSocket handle) noexcept {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return 0;
}

void closeSocket(NativeSocket handle) noexcept {
  if (handle >= 0) ::close(handle);
}

}  // namespace kestrin::net
