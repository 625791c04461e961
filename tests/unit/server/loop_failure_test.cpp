#include "platform/server/loop_failure.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace kestrin::server {
namespace {

struct ThrowCase {
  const char* name;
  std::function<void()> handler;
  const char* reason;
};

// A handler the loop runs throws out of run(), as Asio's own failures (out of memory, a failed
// wait for completions) do: the process ends with one stamped line and exit status 1.
TEST(LoopFailureDeathTest, AnExceptionOutOfRunEndsTheProcessWithItsLineAndStatus1) {
  const ThrowCase cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"a system error", [] { throw std::runtime_error("GetQueuedCompletionStatus: failed"); },
       "GetQueuedCompletionStatus: failed"},
      {"not a std::exception", [] { throw 42; }, "an exception of unknown type"},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          asio::io_context loop(1);
          asio::post(loop, c.handler);
          runLoop(loop);
          std::_Exit(5);  // not reached: run() does not return after the exception
        },
        testing::ExitedWithCode(1),
        // Dots for the digits: the only pattern syntax both systems' test framework reads alike.
        "^..../../.. ..:..:.. http: event loop failed: " + std::string(c.reason) + "\n$");
  }
}

TEST(LoopFailure, ALoopThatReturnsReturns) {
  asio::io_context loop(1);
  int ran = 0;
  asio::post(loop, [&ran] { ++ran; });
  runLoop(loop);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kestrin::server
