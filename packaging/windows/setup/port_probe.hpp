#pragma once
// Whether the daemon could open its listener on a port now: the same listener, bound the same
// way on every interface (IPv4 and IPv6), opened and closed again at once.
#include <cstdint>
#include <string>

namespace kestrin::setup {

struct PortProbe {
  bool free = false;
  std::string reason;  // when not free: one sentence with the system's bind failure
};

PortProbe probePortFree(std::uint16_t port);

}  // namespace kestrin::setup
