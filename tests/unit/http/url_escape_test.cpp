#include "platform/http/url_escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrin::http {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string input;
  std::string escaped;
};

std::string escapedPath(const std::string& path) {
  std::string out;
  appendEscapedPath(out, path);
  return out;
}

TEST(EscapedPath, KeepsPathBytesAndEscapesTheRest) {
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"/", "/"},
      {"/health", "/health"},
      {"/AZaz09-_.~$&+,/:;=@", "/AZaz09-_.~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},    // would otherwise start a query in the Location
      {"/a#b", "/a%23b"},    // would otherwise start a fragment
      {"/100%", "/100%25"},  // would otherwise read as an escape
      {"/!*'()", "/%21%2A%27%28%29"},
      {"/\"<>", "/%22%3C%3E"},
      {"/[]{}|\\^`", "/%5B%5D%7B%7D%7C%5C%5E%60"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/\xff\x80\x7f", "/%FF%80%7F"},
      {"/a\0b"s, "/a%00b"},
      {"/\r\n\t", "/%0D%0A%09"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(escapedPath(c.input), c.escaped) << "input \"" << c.input << "\"";
}

TEST(EscapedPath, EveryByteIsKeptOrEscapedInUpperCaseHex) {
  const std::string kept = "-_.~$&+,/:;=@";
  for (int b = 0; b < 0x100; ++b) {
    const char c = static_cast<char>(b);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    const bool keep = alnum || kept.find(c) != std::string::npos;
    char expected[4];
    std::snprintf(expected, sizeof expected, "%%%02X", b);
    EXPECT_EQ(escapedPath(std::string(1, c)), keep ? std::string(1, c) : std::string(expected)) << "byte " << b;
  }
}

TEST(EscapedPath, AppendsToWhatIsThere) {
  std::string out = "Location: ";
  appendEscapedPath(out, "/a b");
  EXPECT_EQ(out, "Location: /a%20b");
}

TEST(HtmlEscaped, ReplacesTheFiveSpecialCharacters) {
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"&", "&amp;"},
      {"<>", "&lt;&gt;"},
      {"\"'", "&#34;&#39;"},
      {"/a?x=1&y=<b>", "/a?x=1&amp;y=&lt;b&gt;"},
      {"&amp;", "&amp;amp;"},  // no double-escape protection: the input is raw text
      {"a\0&"s, "a\0&amp;"s},
      {"\xC3\xA9&", "\xC3\xA9&amp;"},
  };
  for (const EscapeCase& c : cases) {
    std::string out = "<a href=\"";
    appendHtmlEscaped(out, c.input);
    EXPECT_EQ(out, "<a href=\"" + c.escaped) << "input \"" << c.input << "\"";
  }
}

}  // namespace
}  // namespace kestrin::http
