#include "platform/os/stderr.hpp"

#include <cerrno>
#include <unistd.h>

namespace kestrin::os {

void writeStderr(std::string_view bytes) noexcept {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace kestrin::os
