#pragma once
// An exception out of an event loop's run() (out of memory, a failed wait for completions):
// nothing that loop holds can be trusted after it, and a server with a loop gone would go on
// serving a part of its connections, so the process ends, with a log line and exit status 1.
#include <exception>

namespace kestrin::server {

// Logs "http: event loop failed: " and the exception's text, then ends the process with exit
// status 1 (as a service: stopped, with the service-specific exit code 1).
[[noreturn]] void endOnLoopException(const std::exception_ptr& failure) noexcept;

// Runs the loop until it returns; an exception out of it ends the process.
template <class Loop>
void runLoop(Loop& loop) noexcept {
  try {
    loop.run();
  } catch (...) {
    endOnLoopException(std::current_exception());
  }
}

}  // namespace kestrin::server
