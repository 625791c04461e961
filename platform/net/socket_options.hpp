#pragma once
#include "platform/net/native_socket.hpp"

namespace kestrin::net {

// Seconds of idle time before the first keep-alive probe, and between probes.
inline constexpr int keepAliveSeconds = 15;

// Sets up an accepted connection: TCP no-delay on, TCP keep-alive on with the probe timing
// above. A setting the system refuses is left as it was; the connection is served regardless.
void configureAcceptedSocket(NativeSocket handle) noexcept;

// Linux copies these settings from a listening socket to every connection it accepts, so setting
// them once on the listener spares four system calls per connection.
#if defined(__linux__)
inline constexpr bool acceptedSocketsInheritOptions = true;
#else
inline constexpr bool acceptedSocketsInheritOptions = false;
#endif

}  // namespace kestrin::net
