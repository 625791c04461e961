#pragma once
#include "platform/net/native_socket.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::net {

// A listening TCP socket on all interfaces, or the listener error. On success the handle is in
// blocking mode, not inherited by child processes, and owned by the caller; port is the port it
// is bound to (the system's choice when port 0 was asked for); ipv6 tells whether it is one
// dual-stack IPv6 socket (IPv4 clients arrive as IPv4-mapped addresses) rather than IPv4 only.
struct ListenerResult {
  bool ok = false;
  NativeSocket handle = invalidSocket;
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::string errorText;
  // The bind failed because another socket holds the address (see listen_socket::isAddressTaken).
  bool addressTaken = false;
};

// Opens the listener for an address of the form ":" + port text. Error texts begin with
// "listen tcp"; on failure nothing is left open.
ListenerResult openListener(std::string_view address);

#if defined(_WIN32)
// A socket for AcceptEx to accept into from a listener of the given family, made as the
// listener is; invalidSocket on failure, with the reason in WSAGetLastError.
NativeSocket createAcceptSocket(bool ipv6) noexcept;
#endif

// The text of a listener failure once its port is known: "listen tcp :8080: bind: " and the
// system's text for code. Every listener error after the port text is read has this form.
std::string listenFailureText(std::uint16_t port, std::string_view call, int code);

// The listener's own address as accept failures name it: "[::]:8080" or "0.0.0.0:8080".
std::string listenName(const ListenerResult& listener);

// The local port a socket is bound to, or 0 when it cannot be read.
std::uint16_t boundPort(NativeSocket handle) noexcept;

// Closes a socket handle; an invalid handle is ignored.
void closeSocket(NativeSocket handle) noexcept;

}  // namespace kestrin::net
