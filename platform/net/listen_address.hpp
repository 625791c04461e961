#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::net {

// The TCP port a listening address names. When ok is false, errorText is the complete listener
// error text, beginning "listen tcp: ".
struct PortResolution {
  bool ok = false;
  std::uint16_t port = 0;
  std::string errorText;
};

// Reads an address of the form "host:port" (the host is empty for all interfaces). The port
// text is empty (port 0, chosen by the system), a decimal number with an optional sign, or a
// TCP service name.
PortResolution resolveListenPort(std::string_view address);

}  // namespace kestrin::net
