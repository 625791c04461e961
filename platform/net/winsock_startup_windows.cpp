#include "platform/net/winsock_startup.hpp"

#include <winsock2.h>

namespace kestrin::net {

int ensureWinsockStarted() noexcept {
  // Never paired with WSACleanup: the library stays up until the process ends.
  static const int startupError = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return startupError;
}

}  // namespace kestrin::net
