#pragma once
// Answers carry the current date: tests compare them with every Date value masked.
#include <string>
#include <string_view>

namespace kestrin::http::test_support {

// True for the IMF-fixdate shape "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool isHttpDate(std::string_view text) {
  constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char want = shape[i], got = text[i];
    bool fits = want == '0' ? (got >= '0' && got <= '9') : want == 'A' ? (got >= 'A' && got <= 'Z')
              : want == 'a' ? (got >= 'a' && got <= 'z') : got == want;
    if (!fits) return false;
  }
  return true;
}

// Every Date value becomes "D", after checking it has the IMF-fixdate shape.
inline std::string maskDates(std::string text) {
  constexpr std::string_view field = "\r\nDate: ";
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    std::size_t value = at + field.size();
    if (isHttpDate(std::string_view(text).substr(value, 29))) text.replace(value, 29, "D");
  }
  return text;
}

}  // namespace kestrin::http::test_support
