#pragma once
#include <string_view>

namespace kestrin::os {

// Writes the bytes to standard error unbuffered, in one write where the system allows it (the
// loop only continues after a partial write or an interrupted call). Returns whether all of them
// were written: false when the reader has gone (a closed pipe, a closed console) or the write
// failed. A reader that has gone never ends the process: on POSIX systems the first call sets
// the broken-pipe signal to be ignored, so such a write fails with EPIPE instead.
bool writeStderr(std::string_view bytes) noexcept;

}  // namespace kestrin::os
