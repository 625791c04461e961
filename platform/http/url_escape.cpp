#include "platform/http/url_escape.hpp"

#include <array>

namespace kestrin::http {
namespace {

// Bytes that may stand unescaped in a URL path: unreserved, and the sub-delims and gen-delims
// that a path segment can carry without changing its meaning to a browser.
constexpr std::array<bool, 256> makePathSafe() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char* p = "-_.~$&+,/:;=@"; *p != '\0'; ++p) t[static_cast<unsigned char>(*p)] = true;
  return t;
}

constexpr std::array<bool, 256> pathSafe = makePathSafe();
constexpr char upperHex[] = "0123456789ABCDEF";

}  // namespace

void appendEscapedPath(std::string& out, std::string_view path) {
  size_t runStart = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (pathSafe[c]) continue;
    out.append(path, runStart, i - runStart);
    const char escape[3] = {'%', upperHex[c >> 4], upperHex[c & 0x0F]};
    out.append(escape, 3);
    runStart = i + 1;
  }
  out.append(path, runStart, path.size() - runStart);
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&#34;"; break;
      case '\'': replacement = "&#39;"; break;
      default: continue;
    }
    out.append(text, runStart, i - runStart);
    out.append(replacement);
    runStart = i + 1;
  }
  out.append(text, runStart, text.size() - runStart);
}

}  // namespace kestrin::http
