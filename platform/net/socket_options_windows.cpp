#include "platform/net/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "platform/net/winsock_tcp_options.hpp"

namespace kestrin::net {

namespace {

// 0 or the Winsock error code.
int setDwordOption(SOCKET handle, int level, int name, DWORD value) noexcept {
  return ::setsockopt(handle, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0
                                                                                                    : ::WSAGetLastError();
}

// Older systems lack the per-option keep-alive timings; the ioctl sets both at once, in ms.
int setKeepAliveTimingByIoctl(SOCKET handle) noexcept {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(keepAliveSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(keepAliveSeconds) * 1000;
  DWORD returned = 0;
  return ::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0
             ? 0
             : ::WSAGetLastError();
}

int setKeepAliveTiming(SOCKET handle) noexcept {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  if (setDwordOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) == 0 &&
      setDwordOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds) == 0) {
    return 0;
  }
#endif
  return setKeepAliveTimingByIoctl(handle);
}

// The keep-alive probes the socket sends: its count where the system tells it (Windows 10 1703
// on), else the fixed 10 of every version since Vista.
int keepAliveProbes(SOCKET handle) noexcept {
  DWORD probes = 0;
  int length = sizeof probes;
  if (::getsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<char*>(&probes), &length) == 0 && probes > 0 &&
      probes <= 255) {
    return static_cast<int>(probes);
  }
  return 10;
}

}  // namespace

void closeWithReset(NativeSocket handle) noexcept {
  const ::linger reset{1, 0};
  (void)::setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  (void)::closesocket(handle);
}

int configureAcceptedSocket(NativeSocket handle) noexcept {
  const int noDelay = setDwordOption(handle, IPPROTO_TCP, TCP_NODELAY, TRUE);
  const int keepAlive = setDwordOption(handle, SOL_SOCKET, SO_KEEPALIVE, TRUE);
  const int timing = setKeepAliveTiming(handle);
  // TCP_MAXRT, in seconds, bounds how long the connection retransmits before it is dropped. A
  // provider that refuses it leaves the system's own retransmission count, as before; since a
  // refused setting here closes the connection, that one is not reported.
  (void)setDwordOption(handle, IPPROTO_TCP, TCP_MAXRT, static_cast<DWORD>(unacknowledgedLimitSeconds(keepAliveProbes(handle))));
  return noDelay != 0 ? noDelay : keepAlive != 0 ? keepAlive : timing;
}

// Windows has no deferred accept for an ordinary listener (conditional accept is another thing).
void deferAcceptUntilData(NativeSocket) noexcept {}

}  // namespace kestrin::net
