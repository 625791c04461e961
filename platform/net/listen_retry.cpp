#include "platform/net/listen_retry.hpp"

#include <string>

#include "platform/os/logger.hpp"

namespace kestrin::net {

ListenerResult openRetryingWhileTaken(const std::function<ListenerResult()>& open,
                                      const std::function<void(std::chrono::milliseconds)>& waitBeforeRetry,
                                      ListenRetryTiming timing) {
  ListenerResult result = open();
  if (result.ok || !result.addressTaken) return result;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.bound).count();
  os::logLine(result.errorText + "; retrying for up to " + std::to_string(seconds) + "s");
  for (auto waited = std::chrono::milliseconds(0); waited < timing.bound; waited += timing.interval) {
    waitBeforeRetry(timing.interval);
    result = open();
    if (result.ok || !result.addressTaken) return result;
  }
  return result;
}

}  // namespace kestrin::net
