#include "platform/os/file.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "platform/os/system_error_text.hpp"

namespace kestrin::os {

std::optional<std::string> File::openForReading(const std::string& path) {
  close();
  path_ = path;
  // open() would silently stop at an embedded NUL and open some other file.
  if (path.find('\0') != std::string::npos) return "open " + path + ": " + systemErrorText(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int code = lastSystemError();  // before building the text can disturb it
    return "open " + path + ": " + systemErrorText(code);
  }
  native_ = fd;
  return std::nullopt;
}

ReadResult File::read(std::span<char> buffer) {
  if (!isOpen()) return ReadResult::failure(EBADF);
  size_t wanted = buffer.size() > SSIZE_MAX ? SSIZE_MAX : buffer.size();
  for (;;) {
    ssize_t got = ::read(static_cast<int>(native_), buffer.data(), wanted);
    if (got > 0) return ReadResult::data(static_cast<size_t>(got));
    if (got == 0) return ReadResult::endOfFile();
    if (errno != EINTR) return ReadResult::failure(errno);
  }
}

void File::close() noexcept {
  if (!isOpen()) return;
  // The descriptor is gone after close() even when it reports an error, so never retry it.
  ::close(static_cast<int>(std::exchange(native_, closedHandle)));
}

}  // namespace kestrin::os
