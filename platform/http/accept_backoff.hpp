#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrin::http {

// Shortages of descriptors or memory seen by any accepting loop; the first of an episode is
// logged, so a long shortage does not flood the log.
class ShortageEpisodes {
 public:
  // Whether a shortage seen now starts a new episode.
  bool startsEpisode(std::chrono::steady_clock::time_point now);

 private:
  // Shortages closer together than this are one episode.
  static constexpr std::chrono::milliseconds gap{5000};
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The pause of one accepting loop after a shortage: 5 ms, doubling up to 1 s, back to nothing
// after an accept succeeds.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(ShortageEpisodes& episodes) noexcept : episodes_(episodes) {}

  void succeeded() noexcept { delay_ = std::chrono::milliseconds{0}; }
  // The pause before accepting again; logs errorText at the start of an episode.
  std::chrono::milliseconds onShortage(std::string_view errorText);

 private:
  ShortageEpisodes& episodes_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace kestrin::http
