#include "platform/os/system_error_text.hpp"

#include <cerrno>
#include <cstring>

namespace kestrin::os {

std::string systemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
#else
  std::string text = ::strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "";
#endif
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "errno " + std::to_string(code);
  return text;
}

int lastSystemError() noexcept { return errno; }

}  // namespace kestrin::os
