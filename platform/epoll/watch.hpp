#pragma once
// Linux only: what the event loop and its transfer batch call back.
#include <cstdint>

namespace kestrin::net {

// Something the loop tells about readiness: the events epoll reported for its descriptor.
// A plain function pointer rather than a virtual call keeps the record small and lets the
// handler free the object that holds it.
struct Watch {
  void (*onEvents)(Watch& self, std::uint32_t events) = nullptr;
};

}  // namespace kestrin::net
