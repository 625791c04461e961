#pragma once
// Answers carry the current date: tests compare them with every Date value masked.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/ascii.hpp"
#include "tests/support/invariant.hpp"

namespace kestrin::test_support {

// What a Date value becomes; the wire tests and the answer cases (tests/cases) use the same.
inline constexpr std::string_view datePlaceholder = "<date>";

// True for the IMF-fixdate shape "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool isHttpDate(std::string_view text) {
  constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i], got = text[i];
    const bool fits = want == '0' ? text::ascii::isDigit(got) : want == 'A' ? text::ascii::isUpper(got)
                    : want == 'a' ? text::ascii::isLower(got) : got == want;
    if (!fits) return false;
  }
  return true;
}

enum class DateCheck {
  LeaveOthers,  // a value that is no date (a handler's own) is left as it is, for the comparison to show
  Strict,       // every value must be a date ending its line: anything else is a broken invariant
};

// Every Date value of the IMF-fixdate shape becomes datePlaceholder.
inline std::string maskDates(std::string text, DateCheck check = DateCheck::LeaveOthers) {
  constexpr std::string_view field = "\r\nDate: ";
  constexpr std::size_t dateLength = 29;
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    const std::size_t value = at + field.size();
    const bool isDate = isHttpDate(std::string_view(text).substr(value, dateLength));
    if (check == DateCheck::Strict) {
      CHECK_INVARIANT(isDate);
      CHECK_INVARIANT(text.compare(value + dateLength, 2, "\r\n") == 0);
    }
    if (isDate) text.replace(value, dateLength, datePlaceholder);
  }
  return text;
}

}  // namespace kestrin::test_support
