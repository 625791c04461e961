#pragma once
#include <string_view>

namespace kestrin::http {

// The media type a body's first bytes show: HTML and XML by their opening markup, PDF by its
// signature, text when no byte is binary, else octet-stream.
std::string_view detectContentType(std::string_view body) noexcept;

}  // namespace kestrin::http
