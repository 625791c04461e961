#pragma once
#include <string_view>

namespace kestrin::os {

// Writes the bytes to standard error unbuffered, in one write where the system allows it
// (the loop only continues after a partial write or an interrupted call).
void writeStderr(std::string_view bytes) noexcept;

}  // namespace kestrin::os
