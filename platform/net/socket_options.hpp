#pragma once
#include "platform/net/native_socket.hpp"

namespace kestrin::net {

// Seconds of idle time before the first keep-alive probe, and between probes.
inline constexpr int keepAliveSeconds = 15;

// How long an accepted connection may go with nothing it sent acknowledged before the system
// drops it, given the count of keep-alive probes the socket sends: as long as an idle peer that
// vanished is held, 15 s to the first probe and 15 s after each (30 s with 1 probe, 150 s with
// Linux's default 9, 165 s with Windows' 10). It bounds a peer that vanished behind a closed
// window, whose probes otherwise back off on a timer of their own to minutes apart.
//
// Under this limit Linux's keep-alive timer drops an idle connection when it fires with a probe
// out and the limit has passed since the peer was last heard from, instead of at the probe count.
// It fires at keepAliveSeconds + k x keepAliveSeconds, and only k = the count reaches this value:
// idle peers are reclaimed neither earlier nor later than by the count. The limit also takes the
// place of the retransmission count (tcp_retries2), and a closed window counts from its first
// probe until the peer opens it: a peer that acknowledges the probes but reads nothing for the
// whole limit is dropped too.
constexpr int unacknowledgedLimitSeconds(int keepAliveProbes) noexcept {
  return keepAliveSeconds + keepAliveProbes * keepAliveSeconds;
}

// Sets up an accepted connection: TCP no-delay on, TCP keep-alive on with the probe timing
// above, and the limit above on unacknowledged data, taken from the probe count the socket will
// use (Linux: TCP_USER_TIMEOUT; Windows: TCP_MAXRT). Returns 0, or the system's code for the
// first setting it refused; the others are still made. On Windows a refused limit is not
// reported: the connection keeps the system's own retransmission count. Where a connection
// inherits the settings from its listener (see below), they are made on the listener.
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
// them once on the listener spares six system calls per connection.
#if defined(__linux__)
inline constexpr bool acceptedSocketsInheritOptions = true;
#else
inline constexpr bool acceptedSocketsInheritOptions = false;
#endif

}  // namespace kestrin::net
