#pragma once
#include <chrono>
#include <cstddef>
#include <string_view>

namespace kestrin::os {

// How far a write to standard error got: the bytes that went through, from the start, and
// whether it stopped because its bound passed (the rest may still go through later) rather than
// because the write failed.
struct WriteOutcome {
  std::size_t written = 0;
  bool timedOut = false;
};

// A write that waits as long as the reader makes it.
inline constexpr std::chrono::milliseconds unboundedWrite = std::chrono::milliseconds::max();

// Writes the bytes to standard error unbuffered, in one write where the system allows it (the
// loop only continues after a partial write or an interrupted call). Waits at most the bound
// for a reader that does not take them (a full pipe); a file never waits on a reader.
// A reader that has gone never ends the process, nor does a file-size limit: on POSIX systems
// the first call sets the broken-pipe and file-size signals to be ignored, so such a write
// fails with EPIPE or EFBIG instead. Bytes that are whole lines stay whole lines in a file under
// a size limit: only the lines that fit beneath it are written (see stderr_posix.cpp).
WriteOutcome writeStderr(std::string_view bytes, std::chrono::milliseconds bound = unboundedWrite) noexcept;

}  // namespace kestrin::os
