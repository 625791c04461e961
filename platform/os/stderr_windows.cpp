#include "platform/os/stderr.hpp"

#include <windows.h>

namespace kestrin::os {

// WriteFile on the raw handle: no C runtime text mode, so a line feed stays one byte. A broken
// pipe or a closed console fails the call and nothing more.
bool writeStderr(std::string_view bytes) noexcept {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    left -= written;
  }
  return true;
}

}  // namespace kestrin::os
