#include "platform/os/stderr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>

namespace kestrin::os {

namespace {

using Clock = std::chrono::steady_clock;

// Every send on a socket already asks for no signal; standard error is the one descriptor
// whose reader can go away under the process, and the one file it writes, which a size limit
// (LimitFSIZE=, ulimit -f) can stop. The start message is the first write, so this holds from
// before serving on. The file-size limit, read once with them: it is set before the start.
rlim_t ignoreWriteSignals() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return RLIM_INFINITY;
  return limit.rlim_cur;
}

// A regular file under a size limit takes a write up to the limit and cuts it there, and the
// line feed that would end the cut line could never follow. So only the whole lines that fit
// are written; the rest fail as a write past the limit would (EFBIG).
std::size_t wholeLinesBeneathLimit(std::string_view bytes, rlim_t limit) noexcept {
  if (limit == RLIM_INFINITY || bytes.empty()) return bytes.size();
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return bytes.size();
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  const off_t position = flags >= 0 && (flags & O_APPEND) != 0 ? status.st_size : ::lseek(STDERR_FILENO, 0, SEEK_CUR);
  if (position < 0) return bytes.size();
  const auto at = static_cast<rlim_t>(position);
  const rlim_t room = limit > at ? limit - at : 0;
  if (room >= bytes.size()) return bytes.size();
  if (room == 0) return 0;
  const std::size_t lastEnd = bytes.rfind('\n', static_cast<std::size_t>(room) - 1);
  return lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
}

// The descriptor's own writes, waiting as long as the reader makes them.
WriteOutcome writeBlocking(int fd, std::string_view bytes) noexcept {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

// Writes that do not block (a descriptor of its own in non-blocking mode, or a socket's
// MSG_DONTWAIT), waiting for room with poll until the deadline.
template <typename WriteOnce>
WriteOutcome writeUntil(int fd, std::string_view bytes, Clock::time_point deadline, WriteOnce writeOnce) noexcept {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t n = writeOnce(bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n >= 0) {
      outcome.written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd room{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) == 0) {
      outcome.timedOut = true;
      break;
    }
  }
  return outcome;
}

// A write bounded in time. Standard error is shared with other processes (the supervisor, a
// shell), so its own open file description is never made non-blocking: that would change it for
// them too. A pipe, FIFO or terminal is opened again through /proc, which gives this process a
// description of its own to make non-blocking; a socket is sent to with MSG_DONTWAIT. Where
// neither can be had, the wait for room is poll's alone, and a pipe write of at most PIPE_BUF
// bytes that poll found room for completes at once, unless another writer takes the room first.
WriteOutcome writeWithin(std::string_view bytes, std::chrono::milliseconds bound) noexcept {
  const Clock::time_point deadline = Clock::now() + bound;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return {};
  // Only a reader makes a write wait: a pipe's, a socket's, a terminal's. A file never does, nor
  // does a device such as /dev/null.
  const bool hasReader = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
                         (S_ISCHR(status.st_mode) && ::isatty(STDERR_FILENO) == 1);
  if (!hasReader) return writeBlocking(STDERR_FILENO, bytes);
  if (S_ISSOCK(status.st_mode)) {
    return writeUntil(STDERR_FILENO, bytes, deadline, [](const char* data, std::size_t size) {
      return ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
  }
  const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    const WriteOutcome outcome = writeUntil(own, bytes, deadline, [own](const char* data, std::size_t size) {
      return ::write(own, data, size);
    });
    ::close(own);
    return outcome;
  }
  pollfd room{STDERR_FILENO, POLLOUT, 0};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (::poll(&room, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0) return {0, true};
  return writeBlocking(STDERR_FILENO, bytes);
}

}  // namespace

WriteOutcome writeStderr(std::string_view bytes, std::chrono::milliseconds bound) noexcept {
  static const rlim_t sizeLimit = ignoreWriteSignals();
  const std::string_view fitting = bytes.substr(0, wholeLinesBeneathLimit(bytes, sizeLimit));
  if (fitting.empty() && !bytes.empty()) return {};
  return bound == unboundedWrite ? writeBlocking(STDERR_FILENO, fitting) : writeWithin(fitting, bound);
}

}  // namespace kestrin::os
