#pragma once
#include <array>
#include <string_view>

namespace kestrin::http::chars {

namespace detail {
constexpr std::array<bool, 256> tableOf(std::string_view members, bool alphanumeric) {
  std::array<bool, 256> table{};
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  if (alphanumeric) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  }
  return table;
}
}  // namespace detail

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
inline constexpr std::array<bool, 256> token = detail::tableOf("!#$%&'*+-.^_`|~", true);

// The bytes a Host value may hold: the union of what reg-name, IP-literal and port allow.
inline constexpr std::array<bool, 256> hostByte = detail::tableOf("!$%&'()*+,-.:;=[]_~", true);

// field-vchar / SP / HTAB: every byte but the controls (0x00-0x1F except HTAB, and DEL).
inline constexpr std::array<bool, 256> fieldValueByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 0x20 && c != 0x7F) || c == '\t';
  return table;
}();

inline bool isToken(char c) noexcept { return token[static_cast<unsigned char>(c)]; }
inline bool isHostByte(char c) noexcept { return hostByte[static_cast<unsigned char>(c)]; }
inline bool isFieldValueByte(char c) noexcept { return fieldValueByte[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
inline char toLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Case-insensitive comparison of ASCII text.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

}  // namespace kestrin::http::chars
