#pragma once
// The few socket calls the listener makes, in each system's own form; the listener itself
// (platform/net/listener.cpp) is the same on every system.
#include <cstdint>

#include "platform/net/native_socket.hpp"

namespace kestrin::net::listen_socket {

// Makes the system's socket library ready where it needs that; 0, or the error code.
int startUp() noexcept;

// A stream socket that child processes do not inherit, IPv6 or IPv4; invalidSocket on failure.
NativeSocket create(bool ipv6) noexcept;

// Lets an IPv6 socket take IPv4 clients too (IPv6-only off); false where the host does not.
bool allowIpv4Clients(NativeSocket handle) noexcept;

// What the system wants set before bind, so that a restart binds past the port's closing
// connections while a port that another socket listens on still fails: SO_REUSEADDR on POSIX;
// nothing on Windows, whose default binding does both (SO_REUSEADDR there would let another
// program take the port, SO_EXCLUSIVEADDRUSE would keep a restart off it while this run's
// connections are in TIME_WAIT).
void prepareForBind(NativeSocket handle) noexcept;

// Whether another socket already listens on the port at an address of its own (127.0.0.1, say).
// Windows lets a wildcard bind without SO_EXCLUSIVEADDRUSE succeed beside it, and that
// address's clients would then reach the other program; POSIX systems refuse such a bind
// themselves, so there it is always false. Asked once the wildcard bind has succeeded.
bool heldAtOneAddress(std::uint16_t port) noexcept;

// The system's code for "address already in use": the bind failure heldAtOneAddress stands for.
int addressInUseCode() noexcept;

// Binds to the wildcard address of the socket's family; false on failure.
bool bindWildcard(NativeSocket handle, bool ipv6, std::uint16_t port) noexcept;

// Where connections take their settings from the listener (Linux copies them on accept), makes
// them on it: configureAcceptedSocket's and deferAcceptUntilData's. Called before listen, so that
// no connection the backlog takes before serving begins is served without them. Nothing where
// each connection is configured as it is accepted (Windows).
void prepareForConnections(NativeSocket handle) noexcept;

// Listens with the largest backlog the system allows; false on failure.
bool listenWithLargestBacklog(NativeSocket handle) noexcept;

// The code of the last failed socket call on this thread.
int lastError() noexcept;

// Whether a bind failed because another socket holds the address, one that may let it go (a
// program that is ending, connections of an earlier run in TIME_WAIT).
bool isAddressTaken(int bindError) noexcept;

}  // namespace kestrin::net::listen_socket
