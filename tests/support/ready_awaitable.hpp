#pragma once
#include <coroutine>

namespace kestrin::test_support {

// An awaitable that is ready at once with its value: what a scripted stream's waits and sends
// return, so that the connection under test runs on without suspending.
template <typename T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() const noexcept { return value; }
};

}  // namespace kestrin::test_support
