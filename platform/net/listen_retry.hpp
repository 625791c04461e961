#pragma once
// A service that is restarted may find its port still held for a while: by the program it
// replaces as that ends, or, on Windows, by the connections an earlier version accepted through
// an exclusive bind (SO_EXCLUSIVEADDRUSE), which keep the port from every new bind for up to
// four minutes once in TIME_WAIT. Such a bind is tried again.
#include <chrono>
#include <functional>

#include "platform/net/listener.hpp"

namespace kestrin::net {

struct ListenRetryTiming {
  // About the longest TIME_WAIT Windows keeps (twice the maximum segment lifetime).
  std::chrono::milliseconds bound = std::chrono::minutes(4);
  std::chrono::milliseconds interval = std::chrono::seconds(1);
};

// Calls open until it succeeds, fails otherwise than by a taken address, or the tries have
// spanned the bound, calling waitBeforeRetry(interval) before each new try, and returns the
// last result. The first taken address is logged once, with how long it is retried.
ListenerResult openRetryingWhileTaken(const std::function<ListenerResult()>& open,
                                      const std::function<void(std::chrono::milliseconds)>& waitBeforeRetry,
                                      ListenRetryTiming timing = {});

}  // namespace kestrin::net
