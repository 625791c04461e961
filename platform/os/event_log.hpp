#pragma once
// The Windows event log's source "Kestrin daemon" in the Application log, for a service's lines
// that are events (see LogEvent); the texts come from the message table in the .exe.
#include <string_view>

#include "platform/os/log_event.hpp"

namespace kestrin::os {

// The event source's name, as the installers register it.
inline constexpr wchar_t eventSourceName[] = L"Kestrin daemon";

// Opens the source; until then, and where it cannot be opened, reportEvent does nothing.
void openEventLog() noexcept;

// Reports the line (without its line feed) as the event's one insertion string. Lines that are
// no event are not reported.
void reportEvent(LogEvent event, std::string_view line) noexcept;

}  // namespace kestrin::os
