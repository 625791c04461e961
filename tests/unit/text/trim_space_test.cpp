#include "platform/text/trim_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kestrin::text::trimSpace;

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The UTF-8 forms of every non-ASCII white-space character.
const std::vector<std::string> unicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

const std::vector<TrimCase> trimCases = {
    {"Empty", "", ""},
    {"OnlyBlanks", " \t ", ""},
    {"EveryAsciiSpace", " \t\n\v\f\r value \t\n\v\f\r", "value"},
    {"InnerSpaceKept", "  a \t b  ", "a \t b"},
    {"NothingToTrim", "port", "port"},
    {"OtherControlBytesAreNotSpace", "\x1c\x1d\x1e\x1fx\x1f", "\x1c\x1d\x1e\x1fx\x1f"},
    {"NulIsNotSpace", std::string("\0 a \0", 5), std::string("\0 a \0", 5)},
    {"MixedAsciiAndUnicode", " \xE3\x80\x80\t\xC2\x85 v \xE2\x80\xA9\n", "v"},
    {"InnerUnicodeSpaceKept", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    {"LoneNextLineByte", "\x85x\x85", "\x85x\x85"},
    {"LoneNoBreakSpaceByte", "\xA0" "8080\xA0", "\xA0" "8080\xA0"},
    {"ByteOrderMarkIsNotSpace", "\xEF\xBB\xBFport\xEF\xBB\xBF", "\xEF\xBB\xBFport\xEF\xBB\xBF"},
    {"ZeroWidthSpaceIsNotSpace", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"MongolianVowelSeparatorIsNotSpace", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
    {"TruncatedSequenceAtEnd", "x\xE2\x80", "x\xE2\x80"},
    {"TruncatedSequenceAtStart", "\xE2\x80x", "\xE2\x80x"},
    {"OverlongSpace", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
    {"StrayContinuationByteStopsTrim", "x\x80\xC2\xA0 ", "x\x80"},
    {"SpaceAfterAStrayLeadByte", "\xC2\xC2\xA0", "\xC2"},
    {"ExtraContinuationAfterSpace", "x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},
    {"UnicodeSpaceOnlyText", "\xE2\x80\xAF\xC2\xA0\xE3\x80\x80", ""},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TrimCase& testCase, std::ostream* out) { *out << testCase.name; }

class TrimSpace : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpace, TrimsBothEnds) {
  const TrimCase& testCase = GetParam();
  std::string_view result = trimSpace(testCase.input);
  EXPECT_EQ(std::string(result), testCase.expected);
  if (!result.empty()) {
    // A view into the input, never a copy.
    EXPECT_GE(result.data(), testCase.input.data());
    EXPECT_LE(result.data() + result.size(), testCase.input.data() + testCase.input.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Trim, TrimSpace, testing::ValuesIn(trimCases),
                         [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

TEST(TrimSpaceUnicode, EachSpaceIsTrimmedFromEitherEnd) {
  for (const std::string& space : unicodeSpaces) {
    SCOPED_TRACE(testing::PrintToString(space));
    EXPECT_EQ(trimSpace(space + "x" + space), "x");
    EXPECT_EQ(trimSpace(space + space), "");
    // Only the whole sequence is white space: none of its parts alone is.
    for (size_t cut = 1; cut < space.size(); ++cut) {
      std::string head = space.substr(0, cut);
      std::string tail = space.substr(cut);
      EXPECT_EQ(trimSpace(head + "x"), head + "x");
      EXPECT_EQ(trimSpace("x" + tail), "x" + tail);
      EXPECT_EQ(trimSpace("x" + head), "x" + head);
    }
  }
}

// An independent statement of the rule: decode one character at either end as UTF-8, and
// stop at anything that is not a valid, white-space character.
bool isSpaceCodePoint(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the valid UTF-8 sequence at the front of bytes, or 0 when it is not valid.
size_t validSequenceLength(std::string_view bytes, uint32_t& codePoint) {
  if (bytes.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t length;
  uint32_t lowest;
  if (b(0) < 0x80) { codePoint = b(0); return 1; }
  if (b(0) >= 0xC0 && b(0) < 0xE0) { length = 2; lowest = 0x80; codePoint = b(0) & 0x1F; }
  else if (b(0) >= 0xE0 && b(0) < 0xF0) { length = 3; lowest = 0x800; codePoint = b(0) & 0x0F; }
  else if (b(0) >= 0xF0 && b(0) < 0xF8) { length = 4; lowest = 0x10000; codePoint = b(0) & 0x07; }
  else return 0;
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b(i) & 0x3F);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

std::string_view referenceTrim(std::string_view text) {
  uint32_t c = 0;
  for (;;) {
    size_t length = validSequenceLength(text, c);
    if (length == 0 || !isSpaceCodePoint(c)) break;
    text.remove_prefix(length);
  }
  for (;;) {
    bool trimmed = false;
    for (size_t length = 1; length <= 4 && length <= text.size() && !trimmed; ++length) {
      if (validSequenceLength(text.substr(text.size() - length), c) == length && isSpaceCodePoint(c)) {
        text.remove_suffix(length);
        trimmed = true;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

TEST(TrimSpaceUnicode, AgreesWithDecodingOnEveryShortMixOfTrickyBytes) {
  const std::string alphabet = " x\x80\x81\x85\x8A\x8B\x9A\x9F\xA0\xAF\xC2\xE1\xE2\xE3";
  std::string text;
  for (size_t length = 1; length <= 4; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (size_t n = 0; n < combinations; ++n) {
      text.clear();
      for (size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) text += alphabet[rest % alphabet.size()];
      ASSERT_EQ(trimSpace(text), referenceTrim(text)) << testing::PrintToString(text);
    }
  }
}

}  // namespace
