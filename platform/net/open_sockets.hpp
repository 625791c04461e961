#pragma once
// The sockets a stopped service ends before it reports itself stopped: the listener and every
// open connection, each connection with a reset, so that the pollers see the end at once and
// no connection of this run stays on the port. Tracking is on only where a stop runs code (a Windows
// service); elsewhere a connection's tracking is one load of a flag and holds nothing.
#include "platform/net/native_socket.hpp"

namespace kestrin::net {

// Tracks the listener, and the connections from now on; called once, before serving begins.
void trackOpenSockets(NativeSocket listener);

// Closes the listener and every tracked connection with a reset. The sockets it closed are
// then never closed again: whoever would release or track a socket from now on waits until the
// process ends, which the caller does next.
void resetOpenSockets() noexcept;

// A connection's socket, tracked while this lives, until release(). A socket that cannot be
// tracked for want of memory is served untracked.
class TrackedSocket {
 public:
  explicit TrackedSocket(NativeSocket handle) noexcept;
  TrackedSocket(TrackedSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalidSocket; }
  TrackedSocket& operator=(TrackedSocket&&) = delete;
  ~TrackedSocket() { release(); }

  // Called before the socket is closed.
  void release() noexcept;

 private:
  NativeSocket handle_;
};

}  // namespace kestrin::net
