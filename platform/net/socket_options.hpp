#pragma once
#include "platform/net/native_socket.hpp"

namespace kestrin::net {

// Seconds of idle time before the first keep-alive probe, and between probes.
inline constexpr int keepAliveSeconds = 15;

// Sets up an accepted connection: TCP no-delay on, TCP keep-alive on with the probe timing
// above. Returns 0, or the system's code for the first setting it refused; the others are
// still made. Where a connection inherits the settings from its listener (see below), they are
// made on the listener.
int configureAcceptedSocket(NativeSocket handle) noexcept;

// Asks the system to hand a new connection to accept only once its first bytes have arrived, so
// that the first read finds the request and the connection needs no readiness wait at all. A
// client that sends nothing is handed over after about a second. Where the system has no such
// setting, nothing changes.
void deferAcceptUntilData(NativeSocket listener) noexcept;

// Closes a connection with a reset (linger on, time 0): its unsent data is dropped and this side
// keeps no TIME_WAIT, so a program started next may bind the port again at once.
void closeWithReset(NativeSocket handle) noexcept;

// Linux copies these settings from a listening socket to every connection it accepts, so setting
// them once on the listener spares four system calls per connection.
#if defined(__linux__)
inline constexpr bool acceptedSocketsInheritOptions = true;
#else
inline constexpr bool acceptedSocketsInheritOptions = false;
#endif

}  // namespace kestrin::net
