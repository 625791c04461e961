#include "platform/http/content_type.hpp"

#include <array>

#include "platform/text/ascii.hpp"

namespace kestrin::http {

namespace {

constexpr std::size_t sniffLength = 512;

// Bytes that never occur in text (the controls but tab, line feed, form feed, CR and escape).
constexpr std::array<bool, 256> binaryByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c : {'\t', '\n', '\x0c', '\r', '\x1b'}) table[c] = false;
  return table;
}();

constexpr std::string_view htmlOpenings[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

}  // namespace

std::string_view detectContentType(std::string_view body) noexcept {
  if (body.size() > sniffLength) body = body.substr(0, sniffLength);
  std::string_view text = body;
  while (!text.empty() && (text[0] == '\t' || text[0] == '\n' || text[0] == '\x0c' || text[0] == '\r' || text[0] == ' '))
    text.remove_prefix(1);
  if (!text.empty() && text[0] == '<') {
    for (std::string_view opening : htmlOpenings) {
      // The opening must end the text or be followed by a blank or ">".
      if (text::ascii::startsWithIgnoringCase(text, opening) &&
          (text.size() == opening.size() || text[opening.size()] == ' ' || text[opening.size()] == '>'))
        return "text/html; charset=utf-8";
    }
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  }
  if (body.substr(0, 5) == "%PDF-") return "application/pdf";
  for (char c : body)
    if (binaryByte[static_cast<unsigned char>(c)]) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace kestrin::http
