#include "platform/net/listener.hpp"

#include "platform/net/listen_address.hpp"
#include "platform/net/winsock_startup.hpp"
#include "platform/os/system_error_text.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SOMAXCONN_HINT
#define SOMAXCONN_HINT(backlog) (-(backlog))
#endif

namespace kestrin::net {

namespace {

// The largest backlog SOMAXCONN_HINT takes; larger values are cut to it.
constexpr int largestBacklogHint = 65535;

// Overlapped, because Asio drives the socket through an I/O completion port; not inherited by
// child processes.
SOCKET createStreamSocket(int family) noexcept {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// One IPv6 socket that also takes IPv4 clients where the host allows it; INVALID_SOCKET otherwise.
SOCKET createDualStackSocket() noexcept {
  SOCKET handle = createStreamSocket(AF_INET6);
  if (handle == INVALID_SOCKET) return INVALID_SOCKET;
  DWORD off = 0;
  if (::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
    ::closesocket(handle);
    return INVALID_SOCKET;
  }
  return handle;
}

// No other socket may then bind the port on any address, this account's included: without it
// another program could bind it on one address and take that address's traffic, and our
// wildcard bind would succeed beside a program that already holds 127.0.0.1 on the port. It is
// not an address-reuse option: it makes a taken port this listener's bind failure. A system
// that refuses it keeps its default sharing rules.
void claimPortExclusively(SOCKET handle) noexcept {
  DWORD on = TRUE;
  (void)::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

ListenerResult failure(std::uint16_t port, const char* call, int code) {
  ListenerResult result;
  result.errorText = "listen tcp :" + std::to_string(port) + ": " + call + ": " + os::systemErrorText(code);
  return result;
}

int bindWildcard(SOCKET handle, bool ipv6, std::uint16_t port) noexcept {
  if (ipv6) {
    sockaddr_in6 local{};  // all-zero address: in6addr_any
    local.sin6_family = AF_INET6;
    local.sin6_port = ::htons(port);
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = ::htons(port);
  local.sin_addr.s_addr = ::htonl(INADDR_ANY);
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local);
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
  if (int startupError = ensureWinsockStarted(); startupError != 0) return failure(port, "socket", startupError);

  bool ipv6 = true;
  SOCKET handle = createDualStackSocket();
  if (handle == INVALID_SOCKET) {
    ipv6 = false;
    handle = createStreamSocket(AF_INET);
    if (handle == INVALID_SOCKET) return failure(port, "socket", ::WSAGetLastError());
  }
  claimPortExclusively(handle);
  if (bindWildcard(handle, ipv6, port) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(handle);
    return failure(port, "bind", code);
  }
  // SOMAXCONN lets the provider choose, about 200 connections; the hint asks for the largest
  // backlog it allows, so a burst of a few hundred connects is queued rather than refused.
  if (::listen(handle, SOMAXCONN_HINT(largestBacklogHint)) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(handle);
    return failure(port, "listen", code);
  }

  ListenerResult result;
  result.ok = true;
  result.handle = handle;
  result.port = port != 0 ? port : boundPort(handle);
  result.ipv6 = ipv6;
  return result;
}

NativeSocket createAcceptSocket(bool ipv6) noexcept { return createStreamSocket(ipv6 ? AF_INET6 : AF_INET); }

std::uint16_t boundPort(NativeSocket handle) noexcept {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ::ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ::ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return 0;
}

void closeSocket(NativeSocket handle) noexcept {
  if (handle != INVALID_SOCKET) ::closesocket(handle);
}

}  // namespace kestrin::net
