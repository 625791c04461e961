#include "platform/http/accept_backoff.hpp"

#include <algorithm>
#include <string>

#include "platform/os/logger.hpp"

namespace kestrin::http {

namespace {

constexpr std::chrono::milliseconds firstDelay{5};
constexpr std::chrono::milliseconds maxDelay{1000};

}  // namespace

bool ShortageEpisodes::startsEpisode(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const bool starts = !last_ || now - *last_ > gap;
  last_ = now;
  return starts;
}

std::chrono::milliseconds AcceptBackoff::onShortage(std::string_view errorText) {
  delay_ = delay_.count() == 0 ? firstDelay : std::min(delay_ * 2, maxDelay);
  if (episodes_.startsEpisode(std::chrono::steady_clock::now())) {
    os::logLine("http: Accept error: " + std::string(errorText) + "; retrying in " + std::to_string(delay_.count()) + "ms");
  }
  return delay_;
}

}  // namespace kestrin::http
