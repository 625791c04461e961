#include "platform/os/log_sink.hpp"

#include <windows.h>

#include <memory>

#include "platform/os/event_log.hpp"
#include "platform/os/rotating_log_file.hpp"
#include "platform/os/stderr.hpp"

namespace kestrin::os {

namespace {

// Set once by a service before anything is logged; null from a console.
RotatingLogFile* serviceLog = nullptr;

}  // namespace

bool openServiceLog(const std::wstring& path, std::uint64_t limit) {
  auto log = std::make_unique<RotatingLogFile>(path, limit);
  if (!log->open()) return false;
  // What is written directly (the start message, a panic report) lands in the file too.
  ::SetStdHandle(STD_ERROR_HANDLE, log->handle());
  serviceLog = log.release();  // lives until the process ends
  openEventLog();
  return true;
}

WriteOutcome writeLogLines(std::string_view lines, std::chrono::milliseconds bound) noexcept {
  if (serviceLog == nullptr) return writeStderr(lines, bound);
  void* const before = serviceLog->handle();
  const bool through = serviceLog->write(lines);
  // A rotation gave the file a new handle.
  if (serviceLog->handle() != before) ::SetStdHandle(STD_ERROR_HANDLE, serviceLog->handle());
  return {through ? lines.size() : 0, false};
}

void reportLogEvent(LogEvent event, std::string_view line) noexcept { reportEvent(event, line); }

}  // namespace kestrin::os
