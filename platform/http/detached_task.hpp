#pragma once
#include <coroutine>
#include <exception>
#include <system_error>

namespace kestrin::http {

// A coroutine that starts at once and frees itself when it ends: the thread of execution of one
// connection. Its frame holds only its own locals, so an idle connection costs little.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Connections use error codes throughout; an escaping exception is a bug.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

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

}  // namespace kestrin::http
