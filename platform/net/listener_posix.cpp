#include "platform/net/listener.hpp"

#include "platform/net/listen_address.hpp"
#include "platform/os/system_error_text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <utility>

namespace kestrin::net {

namespace {

int createStreamSocket(int family) noexcept {
#if defined(SOCK_CLOEXEC)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// One IPv6 socket that also takes IPv4 clients where the host allows it; -1 otherwise.
int createDualStackSocket() noexcept {
  int fd = createStreamSocket(AF_INET6);
  if (fd < 0) return -1;
  int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel silently caps a larger backlog at somaxconn, so ask for exactly that.
int maxListenBacklog() {
#if defined(__linux__)
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long long value = 0;
  if (file >> value && value > 0) return value > INT_MAX ? INT_MAX : static_cast<int>(value);
#endif
  return SOMAXCONN;
}

ListenerResult failure(std::uint16_t port, const char* call, int code) {
  ListenerResult result;
  result.errorText = "listen tcp :" + std::to_string(port) + ": " + call + ": " + os::systemErrorText(code);
  return result;
}

int bindWildcard(int fd, bool ipv6, std::uint16_t port) noexcept {
  if (ipv6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    local.sin6_addr = in6addr_any;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

}  // namespace

ListenerResult openListener(std::string_view address) {
  PortResolution resolved = resolveListenPort(address);
  if (!resolved.ok) {
    ListenerResult result;
    result.errorText = std::move(resolved.errorText);
    return result;
  }
  const std::uint16_t port = resolved.port;

  bool ipv6 = true;
  int fd = createDualStackSocket();
  if (fd < 0) {
    ipv6 = false;
    fd = createStreamSocket(AF_INET);
    if (fd < 0) return failure(port, "socket", errno);
  }
  if (bindWildcard(fd, ipv6, port) != 0) {
    const int code = errno;
    ::close(fd);
    return failure(port, "bind", code);
  }
  if (::listen(fd, maxListenBacklog()) != 0) {
    const int code = errno;
    ::close(fd);
    return failure(port, "listen", code);
  }

  ListenerResult result;
  result.ok = true;
  result.handle = fd;
  result.port = port != 0 ? port : boundPort(fd);
  result.ipv6 = ipv6;
  return result;
}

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
