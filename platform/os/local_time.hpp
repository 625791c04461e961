#pragma once
#include <ctime>

namespace kestrin::os {

// The broken-down local time for a moment, by the host's time-zone setting; UTC where the
// setting cannot be read.
std::tm localTime(std::time_t moment) noexcept;

}  // namespace kestrin::os
