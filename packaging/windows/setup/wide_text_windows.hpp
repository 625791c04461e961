#pragma once
// UTF-8 and UTF-16 for the checks' texts, which are UTF-8, and the Windows interfaces, which are
// UTF-16. Text that cannot be converted comes back empty.
#include <string>
#include <string_view>

namespace kestrin::setup {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace kestrin::setup
