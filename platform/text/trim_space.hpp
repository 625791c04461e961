#pragma once
#include <string_view>

namespace kestrin::text {

// The part of text without white space at either end. White space is ASCII tab, line feed,
// vertical tab, form feed, carriage return and space, and the UTF-8 forms of U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not
// valid UTF-8 are never white space, so trimming stops at them; the byte-order mark is not
// white space either. The result is a view into text.
std::string_view trimSpace(std::string_view text) noexcept;

}  // namespace kestrin::text
