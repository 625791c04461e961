#include "platform/os/logger.hpp"

#include <string>

#include "platform/os/log_line.hpp"
#include "platform/os/log_queue.hpp"
#include "platform/os/stderr.hpp"

namespace kestrin::os {

namespace {

// How long an ending process waits for its last line.
constexpr std::chrono::milliseconds finalLineWait{3000};

// The process's one queue, alive until the process ends (its writer is never joined).
LogQueue& processLog() {
  static LogQueue* const queue = new LogQueue(writeStderr, {});
  return *queue;
}

void log(std::string_view message, LogQueue::Urgency urgency) noexcept {
  LogQueue& queue = processLog();
  try {
    queue.push(stampedLine(message), urgency);
  } catch (...) {
    queue.countDropped();
  }
}

}  // namespace

void logLine(std::string_view message) noexcept { log(message, LogQueue::Urgency::Ordinary); }

void startLogWriter() { processLog().start(); }

void logFinalLine(std::string_view message) noexcept {
  log(message, LogQueue::Urgency::Urgent);
  flushLog(finalLineWait);
}

bool flushLog(std::chrono::milliseconds bound) noexcept {
  try {
    return processLog().flush(bound);
  } catch (...) {
    return false;
  }
}

}  // namespace kestrin::os
