#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/log_event.hpp"

namespace kestrin::os {

// Where the standard logger's lines go: standard error, one whole line per write; a Windows
// service's log file instead (rotated by size), and its event log for the lines that are events.
// False when the line did not get through. Called by one thread at a time.
bool writeLogLine(std::string_view line, LogEvent event) noexcept;

#if defined(_WIN32)
// A service has no standard error: its lines go to the log file at path (made standard error
// too, for what is written directly), rotated at the limit, and its events to the event log.
// Called once, before anything is written. False when the file cannot be opened.
bool openServiceLog(const std::wstring& path, std::uint64_t limit);
#endif

}  // namespace kestrin::os
