#include "platform/os/stderr.hpp"

#include <windows.h>

namespace kestrin::os {

// WriteFile on the raw handle: no C runtime text mode, so a line feed stays one byte. A broken
// pipe or a closed console fails the call and nothing more. A synchronous handle gives no way to
// bound its write, so the bound is not kept here: the write waits as long as the reader makes it.
WriteOutcome writeStderr(std::string_view bytes, std::chrono::milliseconds) noexcept {
  WriteOutcome outcome;
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return outcome;
  while (outcome.written < bytes.size()) {
    const std::size_t left = bytes.size() - outcome.written;
    DWORD written = 0;
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    if (!::WriteFile(handle, bytes.data() + outcome.written, chunk, &written, nullptr) || written == 0) break;
    outcome.written += written;
  }
  return outcome;
}

}  // namespace kestrin::os
