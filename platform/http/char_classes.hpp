#pragma once
// The byte classes of the HTTP grammar, as 256-entry tables.
#include <array>
#include <string_view>

#include "platform/text/ascii.hpp"

namespace kestrin::http::chars {

using ByteTable = std::array<bool, 256>;

namespace detail {
constexpr ByteTable tableOf(std::string_view members, bool alphanumeric) {
  ByteTable table{};
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  if (alphanumeric)
    for (int c = 0; c < 128; ++c) table[c] = table[c] || text::ascii::isAlphanumeric(static_cast<char>(c));
  return table;
}
}  // namespace detail

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
inline constexpr ByteTable token = detail::tableOf("!#$%&'*+-.^_`|~", true);

// The bytes a Host value may hold: the union of what reg-name, IP-literal and port allow.
inline constexpr ByteTable hostByte = detail::tableOf("!$%&'()*+,-.:;=[]_~", true);

// The bytes the host of an absolute-form or authority-form target may hold: those of a Host
// value, and also what clients send there in practice (quotes, angle brackets, raw UTF-8).
inline constexpr ByteTable targetHostByte = [] {
  ByteTable table = hostByte;
  for (char c : std::string_view("<>\"")) table[static_cast<unsigned char>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}();

// field-vchar / SP / HTAB: every byte but the controls (0x00-0x1F except HTAB, and DEL).
inline constexpr ByteTable fieldValueByte = [] {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 0x20 && c != 0x7F) || c == '\t';
  return table;
}();

constexpr bool isToken(char c) noexcept { return token[static_cast<unsigned char>(c)]; }
constexpr bool isHostByte(char c) noexcept { return hostByte[static_cast<unsigned char>(c)]; }
constexpr bool isTargetHostByte(char c) noexcept { return targetHostByte[static_cast<unsigned char>(c)]; }
constexpr bool isFieldValueByte(char c) noexcept { return fieldValueByte[static_cast<unsigned char>(c)]; }

}  // namespace kestrin::http::chars
