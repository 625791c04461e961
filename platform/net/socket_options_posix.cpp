#include "platform/net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin::net {

namespace {

// 0 or errno.
int setIntOption(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// Keeps the first failure of a series of settings.
void keepFirst(int& failure, int code) noexcept {
  if (failure == 0) failure = code;
}

}  // namespace

void closeWithReset(NativeSocket handle) noexcept {
  const ::linger reset{1, 0};
  (void)::setsockopt(handle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  (void)::close(handle);
}

int configureAcceptedSocket(NativeSocket handle) noexcept {
  int failure = 0;
  keepFirst(failure, setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1));
  keepFirst(failure, setIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1));
#if defined(TCP_KEEPIDLE)
  keepFirst(failure, setIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds));
#elif defined(TCP_KEEPALIVE)
  // The BSD-derived name for the idle time before the first probe.
  keepFirst(failure, setIntOption(handle, IPPROTO_TCP, TCP_KEEPALIVE, keepAliveSeconds));
#endif
#if defined(TCP_KEEPINTVL)
  keepFirst(failure, setIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds));
#endif
#if defined(TCP_USER_TIMEOUT) && defined(TCP_KEEPCNT)
  // The count is the socket's own or, unset, its network namespace's tcp_keepalive_probes, read
  // now: a count changed after the start applies to idle peers only from the next start on.
  int probes = 0;
  socklen_t length = sizeof probes;
  if (::getsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) != 0) {
    keepFirst(failure, errno);
  } else {
    keepFirst(failure, setIntOption(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, unacknowledgedLimitSeconds(probes) * 1000));
  }
#endif
  return failure;
}

void deferAcceptUntilData(NativeSocket listener) noexcept {
#if defined(TCP_DEFER_ACCEPT)
  // In seconds, which the system turns into a count of handshake retransmissions to wait.
  (void)setIntOption(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
#else
  (void)listener;
#endif
}

}  // namespace kestrin::net
