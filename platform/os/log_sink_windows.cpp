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

bool writeLogLine(std::string_view line, LogEvent event) noexcept {
  bool through = false;
  if (serviceLog != nullptr) {
    void* const before = serviceLog->handle();
    through = serviceLog->write(line);
    // A rotation gave the file a new handle.
    if (serviceLog->handle() != before) ::SetStdHandle(STD_ERROR_HANDLE, serviceLog->handle());
  } else {
    through = writeStderr(line);
  }
  reportEvent(event, line);
  return through;
}

}  // namespace kestrin::os
