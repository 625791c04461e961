#pragma once

// The system's own socket handle type, as Asio's basic_socket_acceptor::assign takes it.
#if defined(_WIN32)
#include <winsock2.h>

namespace kestrin::net {
using NativeSocket = SOCKET;
inline constexpr NativeSocket invalidSocket = INVALID_SOCKET;
}  // namespace kestrin::net
#else
namespace kestrin::net {
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
}  // namespace kestrin::net
#endif
