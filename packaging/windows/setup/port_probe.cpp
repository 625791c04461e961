#include "packaging/windows/setup/port_probe.hpp"

#include "platform/net/listener.hpp"

namespace kestrin::setup {

PortProbe probePortFree(std::uint16_t port) {
  net::ListenerResult listener = net::openListener(":" + std::to_string(port));
  if (listener.ok) {
    net::closeSocket(listener.handle);
    return {true, {}};
  }
  PortProbe probe;
  probe.reason = listener.addressTaken
                     ? "Port " + std::to_string(port) + " is held by another program (" + listener.errorText +
                           "): stop that program or choose another port."
                     : "Port " + std::to_string(port) + " cannot be listened on (" + listener.errorText +
                           "): choose another port.";
  return probe;
}

}  // namespace kestrin::setup
