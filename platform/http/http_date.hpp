#pragma once
#include <ctime>
#include <string_view>

namespace kestrin::http {

inline constexpr std::size_t httpDateLength = 29;

// Writes the IMF-fixdate form of a moment ("Sun, 06 Nov 1994 08:49:37 GMT"), 29 bytes.
void formatHttpDate(std::time_t moment, char (&out)[httpDateLength]) noexcept;

// The current time in IMF-fixdate form. Formatted at most once a second per thread; the view
// stays valid until the next call on the same thread.
std::string_view currentHttpDate() noexcept;

}  // namespace kestrin::http
