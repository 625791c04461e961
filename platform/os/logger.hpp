#pragma once
#include <string_view>

namespace kestrin::os {

// The standard logger: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line feed
// unless the message already ends in one; the whole line in one write to standard error.
void logLine(std::string_view message);

}  // namespace kestrin::os
