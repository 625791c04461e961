#include "platform/net/listener.hpp"

#include <utility>

#include "platform/net/listen_address.hpp"
#include "platform/net/listen_socket.hpp"
#include "platform/os/system_error_text.hpp"

namespace kestrin::net {

namespace {

ListenerResult failure(std::uint16_t port, const char* call, int code) {
  ListenerResult result;
  result.errorText = listenFailureText(port, call, code);
  return result;
}

// One IPv6 socket that also takes IPv4 clients where the host allows it; invalidSocket otherwise.
NativeSocket createDualStackSocket() noexcept {
  NativeSocket handle = listen_socket::create(true);
  if (handle == invalidSocket) return invalidSocket;
  if (!listen_socket::allowIpv4Clients(handle)) {
    closeSocket(handle);
    return invalidSocket;
  }
  return handle;
}

}  // namespace

ListenerResult openListener(std::string_view address) {
  PortResolution resolved = resolveListenPort(address);
  if (!resolved.ok) {
    ListenerResult result;
    result.errorText = std::move(resolved.errorText);
    return result;
  }
  const std::uint16_t port = resolved.port;
  if (const int code = listen_socket::startUp(); code != 0) return failure(port, "socket", code);

  bool ipv6 = true;
  NativeSocket handle = createDualStackSocket();
  if (handle == invalidSocket) {
    ipv6 = false;
    handle = listen_socket::create(false);
    if (handle == invalidSocket) return failure(port, "socket", listen_socket::lastError());
  }
  listen_socket::prepareForBind(handle);
  if (!listen_socket::bindWildcard(handle, ipv6, port)) {
    const int code = listen_socket::lastError();
    closeSocket(handle);
    ListenerResult result = failure(port, "bind", code);
    result.addressTaken = listen_socket::isAddressTaken(code);
    return result;
  }
  if (port != 0 && listen_socket::heldAtOneAddress(port)) {
    closeSocket(handle);
    ListenerResult result = failure(port, "bind", listen_socket::addressInUseCode());
    result.addressTaken = true;
    return result;
  }
  listen_socket::prepareForConnections(handle);
  if (!listen_socket::listenWithLargestBacklog(handle)) {
    const int code = listen_socket::lastError();
    closeSocket(handle);
    return failure(port, "listen", code);
  }

  ListenerResult result;
  result.ok = true;
  result.handle = handle;
  result.port = port != 0 ? port : boundPort(handle);
  result.ipv6 = ipv6;
  return result;
}

std::string listenFailureText(std::uint16_t port, std::string_view call, int code) {
  std::string text = "listen tcp :" + std::to_string(port) + ": ";
  text.append(call);
  text.append(": ");
  text.append(os::systemErrorText(code));
  return text;
}

std::string listenName(const ListenerResult& listener) {
  return (listener.ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(listener.port);
}

}  // namespace kestrin::net
