#include "platform/http/request_target.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/http/char_classes.hpp"
#include "platform/text/ascii.hpp"

namespace kestrin::http {
namespace {

namespace ascii = text::ascii;

enum : std::uint8_t {
  controlClass = 1 << 0,   // never allowed anywhere in a target
  schemeClass = 1 << 1,    // ALPHA / DIGIT / "+" / "-" / "." after the first letter
  alphaClass = 1 << 2,     // may start a scheme
  digitClass = 1 << 3,     // port digits
  hexClass = 1 << 4,       // after '%'
  userinfoClass = 1 << 5,  // unreserved / sub-delims / ":" / "%" / "@" (before the last '@')
  hostClass = 1 << 6,      // reg-name and IP-literal bytes, plus the few that clients send in practice
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] |= controlClass;
  t[0x7F] |= controlClass;
  auto add = [&t](const char* members, std::uint8_t cls) {
    for (; *members != '\0'; ++members) t[static_cast<unsigned char>(*members)] |= cls;
  };
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    if (c < 128 && ascii::isAlpha(byte)) t[c] |= alphaClass | schemeClass | userinfoClass;
    if (ascii::isDigit(byte)) t[c] |= digitClass | schemeClass | userinfoClass;
    if (ascii::isHexDigit(byte)) t[c] |= hexClass;
    if (chars::isTargetHostByte(byte)) t[c] |= hostClass;
  }
  add("+-.", schemeClass);
  add("-._:~!$&'()*+,;=%@", userinfoClass);
  return t;
}

constexpr std::array<std::uint8_t, 256> classes = makeClasses();

constexpr bool is(char c, std::uint8_t cls) { return (classes[static_cast<unsigned char>(c)] & cls) != 0; }

// True when s[i] is '%' followed by two hex digits.
bool isEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && is(s[i + 1], hexClass) && is(s[i + 2], hexClass);
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!is(c, digitClass)) return false;
  return true;
}

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" ), '@' tolerated before the last one.
bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is(s[i], userinfoClass)) return false;
    if (s[i] == '%' && !isEscapeAt(s, i)) return false;
  }
  return true;
}

// An escape in a host may only stand for a non-ASCII byte, or for '%' itself (IPv6 zone ids).
bool validHostBytes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is(s[i], hostClass)) return false;
    if (s[i] == '%') {
      if (!isEscapeAt(s, i)) return false;
      int value = ascii::hexValue(s[i + 1]) * 16 + ascii::hexValue(s[i + 2]);
      if (value < 0x80 && value != 0x25) return false;
      i += 2;
    }
  }
  return true;
}

// host [ ":" port ], where host is "[" IP-literal "]" or a registered name; the port may be empty.
bool validHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = s.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) return false;
    return validHostBytes(s.substr(1, close - 1));
  }
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(s.substr(colon + 1))) return false;
    s = s.substr(0, colon);
  }
  return validHostBytes(s);
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool validAuthority(std::string_view s) {
  size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    if (!validUserinfo(s.substr(0, at))) return false;
    s = s.substr(at + 1);
  }
  return validHostPort(s);
}

// Length of "scheme:" at the front of the target, 0 when there is none. A target that starts
// with ':' has no scheme and is no path either, so it is rejected as origin form.
//   scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
size_t schemePrefixLength(std::string_view t) {
  if (!is(t.front(), alphaClass)) return 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == ':') return i + 1;
    if (!is(t[i], schemeClass)) return 0;
  }
  return 0;
}

// Sets the target's path, percent-decoded; false on a '%' not followed by two hex digits.
bool decodePath(std::string_view raw, RequestTarget& target) {
  const char* percent = static_cast<const char*>(std::memchr(raw.data(), '%', raw.size()));
  if (percent == nullptr) {
    target.path = raw;
    return true;
  }
  std::string& out = target.decoded;
  out.clear();
  out.reserve(raw.size());
  size_t start = 0;
  size_t i = static_cast<size_t>(percent - raw.data());
  while (i < raw.size()) {
    if (raw[i] != '%') {
      ++i;
      continue;
    }
    if (!isEscapeAt(raw, i)) return false;
    out.append(raw, start, i - start);
    out.push_back(static_cast<char>(ascii::hexValue(raw[i + 1]) * 16 + ascii::hexValue(raw[i + 2])));
    i += 3;
    start = i;
  }
  out.append(raw, start, raw.size() - start);
  target.path = out;
  return true;
}

}  // namespace

bool parseRequestTarget(std::string_view target, bool isConnect, RequestTarget& out) {
  if (target.empty()) return false;
  size_t queryAt = std::string_view::npos;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (is(c, controlClass)) return false;
    if (c == '?' && queryAt == std::string_view::npos) queryAt = i;
  }

  out.rawQuery = {};
  if (target == "*") {
    out.form = TargetForm::Asterisk;
    out.path = "*";
    return true;
  }

  if (isConnect && target.front() != '/') {
    // The whole target is the authority: a '?' here is simply a bad host byte.
    out.form = TargetForm::Authority;
    out.path = {};
    return validAuthority(target);
  }

  size_t scheme = schemePrefixLength(target);
  // The first '?' cannot fall inside a scheme, so it splits the rest as well.
  std::string_view pathPart = target.substr(scheme);
  if (queryAt != std::string_view::npos) {
    pathPart = target.substr(scheme, queryAt - scheme);
    out.rawQuery = target.substr(queryAt + 1);
  }

  if (scheme == 0) {
    if (pathPart.empty() || pathPart.front() != '/') return false;
    out.form = TargetForm::Origin;
    return decodePath(pathPart, out);
  }

  out.form = TargetForm::Absolute;
  if (pathPart.size() >= 2 && pathPart[0] == '/' && pathPart[1] == '/') {
    std::string_view afterSlashes = pathPart.substr(2);
    size_t slash = afterSlashes.find('/');
    std::string_view authority = afterSlashes.substr(0, slash);
    if (!validAuthority(authority)) return false;
    if (slash == std::string_view::npos) {
      out.path = {};
      return true;
    }
    return decodePath(afterSlashes.substr(slash), out);
  }
  if (pathPart.empty() || pathPart.front() != '/') {
    // Opaque URI ("mailto:x"): nothing here to route on.
    out.path = {};
    return true;
  }
  return decodePath(pathPart, out);
}

}  // namespace kestrin::http
