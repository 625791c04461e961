#pragma once
// What a connection's coroutine needs of the stream it runs on: a non-blocking stream socket
// with readiness waits. Each server supplies its own (EpollStream, AsioStream); the tests supply
// scripted ones.
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <string>

#include "platform/server/io_result.hpp"

namespace kestrin::net {

// An awaiter (not merely something with an operator co_await) that resumes with a T.
template <typename A, typename T>
concept AwaiterOf = requires(A awaiter, std::coroutine_handle<> coroutine) {
  { awaiter.await_ready() } -> std::convertible_to<bool>;
  awaiter.await_suspend(coroutine);
  { awaiter.await_resume() } -> std::same_as<T>;
};

// read(data, capacity)          never waits; a read that does not fill data emptied the socket
// co_await readable()           true once the socket is readable (or failed: the read tells);
//                               false when the wait failed. Ready at once when the stream
//                               already knows it is readable.
// co_await readableBefore(t)    the same, false also once deadline t has passed
// co_await sendNow(bytes)       sends what the socket takes of bytes now, never waiting for room,
//                               and tells how much went; unless all of it went, bytes still holds
//                               all of it (once all went it may be left empty)
// co_await sendAll(bytes)       sends all of bytes, waiting for room as often as needed, and
//                               leaves it empty; false when the connection failed
// shutdownSend(), close()       end the sending side; close the socket
template <typename S>
concept ConnectionStream =
    std::move_constructible<S> &&
    requires(S stream, char* data, std::size_t capacity, std::string& bytes,
             std::chrono::steady_clock::time_point deadline) {
      { stream.read(data, capacity) } -> std::same_as<IoResult>;
      { stream.readable() } -> AwaiterOf<bool>;
      { stream.readableBefore(deadline) } -> AwaiterOf<bool>;
      { stream.sendNow(bytes) } -> AwaiterOf<IoResult>;
      { stream.sendAll(bytes) } -> AwaiterOf<bool>;
      stream.shutdownSend();
      stream.close();
    };

}  // namespace kestrin::net
