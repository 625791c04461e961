#pragma once
#include "platform/net/native_socket.hpp"

namespace kestrin::net {

// Seconds of idle time before the first keep-alive probe, and between probes.
inline constexpr int keepAliveSeconds = 15;

// Sets up an accepted connection: TCP no-delay on, TCP keep-alive on with the probe timing
// above. A setting the system refuses is left as it was; the connection is served regardless.
void configureAcceptedSocket(NativeSocket handle) noexcept;

}  // namespace kestrin::net
