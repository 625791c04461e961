#pragma once
// An administrator's text inside a reason, in double quotes and cut short after shownLength
// bytes, so that the reason stays one line: control characters show as '?'.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::setup {

std::string quotedText(std::string_view text, std::size_t shownLength = 64);

}  // namespace kestrin::setup
