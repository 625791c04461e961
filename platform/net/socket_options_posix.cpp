#include "platform/net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrin::net {

namespace {

void setIntOption(int fd, int level, int name, int value) noexcept {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void configureAcceptedSocket(NativeSocket handle) noexcept {
  setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
  setIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds);
#elif defined(TCP_KEEPALIVE)
  // The BSD-derived name for the idle time before the first probe.
  setIntOption(handle, IPPROTO_TCP, TCP_KEEPALIVE, keepAliveSeconds);
#endif
#if defined(TCP_KEEPINTVL)
  setIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
#endif
}

void deferAcceptUntilData(NativeSocket listener) noexcept {
#if defined(TCP_DEFER_ACCEPT)
  // In seconds, which the system turns into a count of handshake retransmissions to wait.
  setIntOption(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
#else
  (void)listener;
#endif
}

}  // namespace kestrin::net
