#pragma once
// What the servers do when accepting a connection fails: whose failure it is, and how long to
// pause after a shortage.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::server {

enum class AcceptAction : std::uint8_t {
  Drop,   // the failure belongs to one connection: let it go and accept the next at once
  Pause,  // out of descriptors or memory, or not known: wait a little (AcceptBackoff), accept again
  Fail,   // the listener itself failed: serving ends with the failure's log line
};

// For the Win32 and Winsock codes of a completed or refused AcceptEx, or of creating the socket
// it accepts into; a code the table does not list pauses. Codes are plain numbers, so the table
// builds and is tested on every system.
// Any failure to set up a socket once it is accepted is that connection's and is dropped by the
// server without asking here.
AcceptAction windowsAcceptAction(int code) noexcept;

#if defined(__linux__)
// For an errno value of accept4 other than EAGAIN.
AcceptAction linuxAcceptAction(int code) noexcept;
#endif

// The text of a failed accept, logged for a shortage or returned when serving ends:
// "accept tcp [::]:8080: accept: " and the reason.
std::string acceptFailureText(std::string_view listenName, std::string_view reason);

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

}  // namespace kestrin::server
