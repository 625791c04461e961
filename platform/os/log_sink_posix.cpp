#include "platform/os/log_sink.hpp"

#include "platform/os/stderr.hpp"

namespace kestrin::os {

// A POSIX service manager reads standard error itself (into its journal).
bool writeLogLine(std::string_view line, LogEvent) noexcept { return writeStderr(line); }

}  // namespace kestrin::os
