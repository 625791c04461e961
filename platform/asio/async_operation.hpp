#pragma once
// Awaiting an asynchronous operation that reports its outcome to a completion handler, as
// Asio's operations do.
#include <coroutine>
#include <system_error>
#include <utility>

namespace kestrin::net {

// Suspends until an asynchronous operation started by `start(handler)` completes; resumes with
// its error code. The operation must not complete inline (Asio always posts completions).
template <typename Start>
struct AsyncOperation {
  Start start;
  std::error_code error{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    start([this, coroutine](const std::error_code& result, auto&&...) {
      error = result;
      coroutine.resume();
    });
  }
  std::error_code await_resume() const noexcept { return error; }
};

template <typename Start>
AsyncOperation<Start> asyncOperation(Start start) {
  return {std::move(start)};
}

// An operation that resumes with whether it succeeded.
template <typename Start>
struct Succeeds : AsyncOperation<Start> {
  bool await_resume() const noexcept { return !this->error; }
};

template <typename Start>
Succeeds<Start> succeeds(Start start) {
  return {{std::move(start)}};
}

}  // namespace kestrin::net
