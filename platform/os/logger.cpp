#include "platform/os/logger.hpp"

#include <string>

#include "platform/os/log_line.hpp"
#include "platform/os/log_queue.hpp"
#include "platform/os/log_sink.hpp"

namespace kestrin::os {

namespace {

// How long an ending process waits for its last line, from the start of its write.
constexpr std::chrono::milliseconds finalLineWait{3000};

// The process's one queue, alive until the process ends (its writer is never joined).
LogQueue& processLog() {
  static LogQueue* const queue = new LogQueue({writeLogLines, reportLogEvent}, {});
  return *queue;
}

// Waits for what is queued, for what is left of the final line's wait.
void flushRestOfFinalWait(std::chrono::steady_clock::time_point begun) noexcept {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  if (spent < finalLineWait) flushLog(finalLineWait - spent);
}

void log(std::string_view message, LogEvent event, LogQueue::Urgency urgency) noexcept {
  LogQueue& queue = processLog();
  try {
    queue.push(stampedLine(message), event, urgency);
  } catch (...) {
    queue.countDropped();
  }
}

}  // namespace

void logLine(std::string_view message, LogEvent event) noexcept { log(message, event, LogQueue::Urgency::Ordinary); }

void startLogWriter() { processLog().start(); }

void logFinalLine(std::string_view message, LogEvent event) noexcept {
  const auto begun = std::chrono::steady_clock::now();
  log(message, event, LogQueue::Urgency::Urgent);
  flushRestOfFinalWait(begun);
}

void writeUnstamped(std::string_view text, LogEvent event) noexcept {
  LogQueue& queue = processLog();
  try {
    queue.push(std::string(text), event, LogQueue::Urgency::Urgent);
  } catch (...) {
    // No memory to copy it: written from where it stands, as the queue would before serving.
    writeLogLines(text, LogQueue::Bounds{}.directWrite);
    reportLogEvent(event, text);
  }
}

void writeFinalUnstamped(std::string_view text, LogEvent event) noexcept {
  const auto begun = std::chrono::steady_clock::now();
  writeUnstamped(text, event);
  flushRestOfFinalWait(begun);
}

bool flushLog(std::chrono::milliseconds bound) noexcept {
  try {
    return processLog().flush(bound);
  } catch (...) {
    return false;
  }
}

}  // namespace kestrin::os
