#include "platform/net/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace kestrin::net {

namespace {

bool setDwordOption(SOCKET handle, int level, int name, DWORD value) noexcept {
  return ::setsockopt(handle, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Older systems lack the per-option keep-alive timings; the ioctl sets both at once, in ms.
void setKeepAliveTimingByIoctl(SOCKET handle) noexcept {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(keepAliveSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(keepAliveSeconds) * 1000;
  DWORD returned = 0;
  (void)::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

void configureAcceptedSocket(NativeSocket handle) noexcept {
  (void)setDwordOption(handle, IPPROTO_TCP, TCP_NODELAY, TRUE);
  (void)setDwordOption(handle, SOL_SOCKET, SO_KEEPALIVE, TRUE);
  bool timed = false;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  timed = setDwordOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
          setDwordOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
#endif
  if (!timed) setKeepAliveTimingByIoctl(handle);
}

// Windows has no deferred accept for an ordinary listener (conditional accept is another thing).
void deferAcceptUntilData(NativeSocket) noexcept {}

}  // namespace kestrin::net
