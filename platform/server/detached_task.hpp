#pragma once
#include <coroutine>
#include <exception>
#include <new>

namespace kestrin::server {

// A coroutine that starts at once and frees itself when it ends: the thread of execution of one
// connection. Its frame holds only its own locals, so an idle connection costs little.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    // Where the frame cannot be had, the coroutine does not start and its arguments are dropped
    // (a connection's stream closes), instead of a bad_alloc out of whoever started it.
    static DetachedTask get_return_object_on_allocation_failure() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Connections use error codes throughout and end themselves on a failed allocation; any
    // other escaping exception is a bug.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace kestrin::server
