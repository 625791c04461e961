#pragma once
#include <string_view>

namespace kestrin::http {

// The standard reason phrase of a status code; empty for a code without one.
std::string_view statusText(int status) noexcept;

}  // namespace kestrin::http
