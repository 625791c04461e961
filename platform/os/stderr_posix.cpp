#include "platform/os/stderr.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace kestrin::os {

bool writeStderr(std::string_view bytes) noexcept {
  // Every send on a socket already asks for no signal; standard error is the one descriptor
  // whose reader can go away under the process. The start message is the first write, so this
  // holds from before serving on.
  static const bool brokenPipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)brokenPipeIgnored;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace kestrin::os
