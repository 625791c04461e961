// The response side of a redirect: a target is parsed, its path cleaned, percent-encoded for the
// Location header and HTML-escaped for the body. The first byte chooses CONNECT or not.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/clean_path.hpp"
#include "platform/http/request_target.hpp"
#include "platform/http/url_escape.hpp"
#include "tests/support/invariant.hpp"

namespace {

using namespace kestrin::http;

bool isPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkCleanPath(std::string_view path) {
  std::string clean = cleanPath(path);
  CHECK_INVARIANT(!clean.empty() && clean.front() == '/');
  CHECK_INVARIANT(isCleanPath(clean));
  CHECK_INVARIANT(cleanPath(clean) == clean);
  CHECK_INVARIANT(isCleanPath(path) == (clean == path));
  CHECK_INVARIANT(clean.size() <= path.size() + 1);
  if (!path.empty() && path.back() == '/') CHECK_INVARIANT(clean.back() == '/');
}

// Only safe bytes and escapes with two upper-case hex digits, and decoding gives the path back.
void checkEscapedPath(std::string_view path) {
  std::string escaped = "prefix";
  appendEscapedPath(escaped, path);
  CHECK_INVARIANT(std::string_view(escaped).starts_with("prefix"));
  std::string_view encoded = std::string_view(escaped).substr(6);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      CHECK_INVARIANT(i + 2 < encoded.size());
      int high = upperHexValue(encoded[i + 1]);
      int low = upperHexValue(encoded[i + 2]);
      CHECK_INVARIANT(high >= 0 && low >= 0);
      unsigned char byte = static_cast<unsigned char>(high * 16 + low);
      CHECK_INVARIANT(!isPathSafe(byte));  // a safe byte is never escaped
      decoded.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      CHECK_INVARIANT(isPathSafe(static_cast<unsigned char>(c)));
      decoded.push_back(c);
    }
  }
  CHECK_INVARIANT(decoded == path);
}

// No markup character survives, and undoing the five entities gives the text back.
void checkHtmlEscaped(std::string_view text) {
  std::string escaped;
  appendHtmlEscaped(escaped, text);
  std::string decoded;
  constexpr std::string_view entities[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  for (std::size_t i = 0; i < escaped.size();) {
    char c = escaped[i];
    CHECK_INVARIANT(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c != '&') {
      decoded.push_back(c);
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& entity : entities) {
      if (std::string_view(escaped).substr(i).starts_with(entity[0])) {
        decoded.append(entity[1]);
        i += entity[0].size();
        matched = true;
        break;
      }
    }
    CHECK_INVARIANT(matched);
  }
  CHECK_INVARIANT(decoded == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isConnect = (data[0] & 1) != 0;
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Any byte string at all, as a decoded path can hold any byte.
  checkCleanPath(target);
  checkEscapedPath(target);
  checkHtmlEscaped(target);

  RequestTarget parsed;
  if (!parseRequestTarget(target, isConnect, parsed)) return 0;
  if (parsed.form == TargetForm::Asterisk || parsed.form == TargetForm::Authority) return 0;
  CHECK_INVARIANT(parsed.path.size() <= target.size());
  if (!parsed.rawQuery.empty()) {
    CHECK_INVARIANT(parsed.rawQuery.data() + parsed.rawQuery.size() == target.data() + target.size());
  }

  // The Location header and body, built as the router builds them.
  checkCleanPath(parsed.path);
  std::string location;
  appendEscapedPath(location, cleanPath(parsed.path));
  if (!parsed.rawQuery.empty()) location.append("?").append(parsed.rawQuery);
  for (char c : location) CHECK_INVARIANT(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);  // no line break or control: fits a header value
  checkHtmlEscaped(location);
  return 0;
}
