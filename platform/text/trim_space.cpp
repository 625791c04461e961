#include "platform/text/trim_space.hpp"

#include <array>
#include <cstddef>

namespace kestrin::text {

namespace {

constexpr std::array<bool, 256> asciiSpace = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[c] = true;
  return table;
}();

unsigned char byteAt(std::string_view text, size_t at) noexcept { return static_cast<unsigned char>(text[at]); }

// U+0085 and U+00A0.
bool isTwoByteSpace(unsigned char lead, unsigned char next) noexcept {
  return lead == 0xC2 && (next == 0x85 || next == 0xA0);
}

// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isThreeByteSpace(unsigned char lead, unsigned char second, unsigned char third) noexcept {
  switch (lead) {
    case 0xE1:
      return second == 0x9A && third == 0x80;
    case 0xE2:
      if (second == 0x80) return (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF;
      return second == 0x81 && third == 0x9F;
    case 0xE3:
      return second == 0x80 && third == 0x80;
    default:
      return false;
  }
}

// Length of the non-ASCII white-space character that starts at `at`, or 0. Each form is a
// complete, valid UTF-8 sequence, so matching the exact bytes never accepts a broken one.
size_t multiByteSpaceAt(std::string_view text, size_t at) noexcept {
  size_t left = text.size() - at;
  if (left >= 2 && isTwoByteSpace(byteAt(text, at), byteAt(text, at + 1))) return 2;
  if (left >= 3 && isThreeByteSpace(byteAt(text, at), byteAt(text, at + 1), byteAt(text, at + 2))) return 3;
  return 0;
}

// Length of the non-ASCII white-space character that ends just before `end`, or 0. The
// trailing bytes of every form are continuation bytes, so a two- and a three-byte form can
// never both match.
size_t multiByteSpaceBefore(std::string_view text, size_t end) noexcept {
  if (end >= 2 && isTwoByteSpace(byteAt(text, end - 2), byteAt(text, end - 1))) return 2;
  if (end >= 3 && isThreeByteSpace(byteAt(text, end - 3), byteAt(text, end - 2), byteAt(text, end - 1))) return 3;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) noexcept {
  size_t start = 0;
  while (start < text.size()) {
    unsigned char c = byteAt(text, start);
    if (c < 0x80) {
      if (!asciiSpace[c]) break;
      ++start;
      continue;
    }
    size_t width = multiByteSpaceAt(text, start);
    if (width == 0) break;
    start += width;
  }
  size_t end = text.size();
  while (end > start) {
    unsigned char c = byteAt(text, end - 1);
    if (c < 0x80) {
      if (!asciiSpace[c]) break;
      --end;
      continue;
    }
    size_t width = multiByteSpaceBefore(text.substr(start), end - start);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(start, end - start);
}

}  // namespace kestrin::text
