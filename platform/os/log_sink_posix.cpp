#include "platform/os/log_sink.hpp"

namespace kestrin::os {

WriteOutcome writeLogLines(std::string_view lines, std::chrono::milliseconds bound) noexcept {
  return writeStderr(lines, bound);
}

// A POSIX service manager reads standard error itself (into its journal).
void reportLogEvent(LogEvent, std::string_view) noexcept {}

}  // namespace kestrin::os
