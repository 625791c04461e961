#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/log_event.hpp"
#include "platform/os/stderr.hpp"

namespace kestrin::os {

// Where the standard logger's lines go: standard error; a Windows service's log file instead
// (rotated by size). The bytes are whole lines, written in one write where the system allows,
// waiting at most the bound for a reader that does not take them (see writeStderr). Called by
// one thread at a time.
WriteOutcome writeLogLines(std::string_view lines, std::chrono::milliseconds bound) noexcept;

// A line that is an event goes to the system's event log too, where there is one (a Windows
// service's); elsewhere the service manager reads standard error itself.
void reportLogEvent(LogEvent event, std::string_view line) noexcept;

#if defined(_WIN32)
// A service has no standard error: its lines go to the log file at path (made standard error
// too, for what is written directly), rotated at the limit, and its events to the event log.
// Called once, before anything is written. False when the file cannot be opened.
bool openServiceLog(const std::wstring& path, std::uint64_t limit);
#endif

}  // namespace kestrin::os
