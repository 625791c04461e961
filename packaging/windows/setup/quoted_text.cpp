#include "packaging/windows/setup/quoted_text.hpp"

namespace kestrin::setup {

std::string quotedText(std::string_view text, std::size_t shownLength) {
  const bool cut = text.size() > shownLength;
  if (cut) {
    // Not inside a UTF-8 sequence: back to the start of the character that crosses the cut.
    std::size_t end = shownLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string shown = "\"";
  for (char c : text) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  shown += cut ? "...\"" : "\"";
  return shown;
}

}  // namespace kestrin::setup
