#pragma once
#include <string>
#include <string_view>

namespace kestrin::os {

// One line of the standard logger: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a
// line feed unless the message already ends in one.
std::string stampedLine(std::string_view message);

}  // namespace kestrin::os
