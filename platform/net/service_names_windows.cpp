#include "platform/net/service_names.hpp"
#include "platform/net/winsock_startup.hpp"
#include "platform/os/system_error_text.hpp"

#include <winsock2.h>

namespace kestrin::net {

ServiceLookup lookupSystemService(std::string_view name) {
  // The C interface ends the name at the first NUL, which could match some other service.
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  ServiceLookup result;
  if (int startupError = ensureWinsockStarted(); startupError != 0) {
    result.systemErrorText = os::systemErrorText(startupError);
    return result;
  }
  const std::string text(name);
  // Winsock keeps the returned entry in per-thread storage, so no lock is needed.
  if (const servent* found = ::getservbyname(text.c_str(), "tcp")) {
    result.found = true;
    result.port = ::ntohs(static_cast<u_short>(found->s_port));
    return result;
  }
  const int code = ::WSAGetLastError();
  if (code != WSANO_DATA && code != WSAHOST_NOT_FOUND && code != 0) {
    result.systemErrorText = os::systemErrorText(code);
  }
  return result;
}

}  // namespace kestrin::net
