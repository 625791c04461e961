#include "platform/net/listen_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net/listener.hpp"
#include "platform/net/winsock_startup.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SOMAXCONN_HINT
#define SOMAXCONN_HINT(backlog) (-(backlog))
#endif

namespace kestrin::net {

namespace listen_socket {

int startUp() noexcept { return ensureWinsockStarted(); }

// Overlapped, because Asio drives the socket through an I/O completion port.
NativeSocket create(bool ipv6) noexcept {
  return ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool allowIpv4Clients(NativeSocket handle) noexcept {
  DWORD off = 0;
  return ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

// No other socket may then bind the port on any address, this account's included: without it
// another program could bind it on one address and take that address's traffic, and our
// wildcard bind would succeed beside a program that already holds 127.0.0.1 on the port. It is
// not an address-reuse option: it makes a taken port this listener's bind failure. A system
// that refuses it keeps its default sharing rules.
void prepareForBind(NativeSocket handle) noexcept {
  DWORD on = TRUE;
  (void)::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

bool bindWildcard(NativeSocket handle, bool ipv6, std::uint16_t port) noexcept {
  if (ipv6) {
    sockaddr_in6 local{};  // all-zero address: in6addr_any
    local.sin6_family = AF_INET6;
    local.sin6_port = ::htons(port);
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = ::htons(port);
  local.sin_addr.s_addr = ::htonl(INADDR_ANY);
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool listenWithLargestBacklog(NativeSocket handle) noexcept {
  // SOMAXCONN lets the provider choose, about 200 connections; the hint asks for the largest
  // backlog it allows (65535), so a burst of a few hundred connects is queued rather than refused.
  return ::listen(handle, SOMAXCONN_HINT(65535)) == 0;
}

int lastError() noexcept { return ::WSAGetLastError(); }

// With SO_EXCLUSIVEADDRUSE, a port another socket holds exclusively is "access denied" rather
// than "in use".
bool isAddressTaken(int bindError) noexcept { return bindError == WSAEADDRINUSE || bindError == WSAEACCES; }

}  // namespace listen_socket

NativeSocket createAcceptSocket(bool ipv6) noexcept { return listen_socket::create(ipv6); }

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
