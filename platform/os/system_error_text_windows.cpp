#include "platform/os/system_error_text.hpp"

#include <windows.h>

namespace kestrin::os {

std::string systemErrorText(int code) {
  char buffer[512];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Some codes (socket errors under some runtimes) have no message: keep the code visible.
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

int lastSystemError() noexcept { return static_cast<int>(::GetLastError()); }

}  // namespace kestrin::os
