// A connection whose Nth allocation fails, for every N: the failure ends that connection alone.
// Its own binary, since it replaces the global operator new (failing only while armed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "platform/http/memory_budget.hpp"
#include "platform/server/connection_task.hpp"
#include "tests/support/fixed_body_router.hpp"
#include "tests/support/fixed_memory_budget.hpp"
#include "tests/support/masked_dates.hpp"
#include "tests/support/ready_awaitable.hpp"

namespace {

// Allocations made while armed are counted; the one numbered failAt fails.
thread_local bool armed = false;
thread_local long allocations = 0;
thread_local long failAt = -1;

void* allocate(std::size_t size) noexcept {
  if (armed && allocations++ == failAt) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The replacements take their memory from malloc and give it back with free; GCC, which knows
// what the standard forms pair with, would warn of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace kestrin::server {
namespace {

// What the peer sent, what it got and whether the connection was closed.
struct Peer {
  std::string input;
  std::string received;
  bool closed = false;
};

// A stream over which everything is ready at once: the connection runs to its end without
// suspending, within the call that starts it.
class ScriptedStream {
 public:
  explicit ScriptedStream(Peer& peer) noexcept : peer_(&peer) {}
  ScriptedStream(ScriptedStream&& other) noexcept : peer_(std::exchange(other.peer_, nullptr)) {}
  ~ScriptedStream() { close(); }

  template <typename T>
  using Ready = test_support::Ready<T>;

  net::IoResult read(char* data, std::size_t capacity) {
    if (taken_ == peer_->input.size()) return {0, net::IoStatus::EndOfInput};
    const std::size_t size = std::min(capacity, peer_->input.size() - taken_);
    peer_->input.copy(data, size, taken_);
    taken_ += size;
    return {static_cast<std::uint32_t>(size), net::IoStatus::Done};
  }
  Ready<bool> readable() const noexcept { return {true}; }
  Ready<bool> readableBefore(std::chrono::steady_clock::time_point) const noexcept { return {false}; }
  // Half of each answer goes at once, so that the rest waits in the connection's backlog (and
  // the input behind a long answer is held there) before the send that takes all of it.
  Ready<net::IoResult> sendNow(std::string& bytes) {
    const std::size_t taken = bytes.size() / 2;
    peer_->received.append(bytes, 0, taken);
    return {{static_cast<std::uint32_t>(taken), net::IoStatus::Done}};
  }
  Ready<bool> sendAll(std::string& bytes) {
    peer_->received += bytes;
    bytes.clear();
    return {true};
  }
  void shutdownSend() noexcept {}
  void close() noexcept {
    if (peer_) peer_->closed = true;
  }

 private:
  Peer* peer_;
  std::size_t taken_ = 0;
};

std::string serve(const std::string& input, long failing) {
  Peer peer{input, {}, false};
  allocations = 0;
  failAt = failing;
  armed = true;
  ConnectionTask<ScriptedStream>::serve(ScriptedStream(peer), test_support::fixedBodyRouter(),
                                        test_support::fixedMemoryBudget(), http::HttpExchange::ThreadSpare::Kept);
  armed = false;
  EXPECT_TRUE(peer.closed);
  return peer.received;
}

TEST(ConnectionAllocation, AFailedAllocationEndsItsConnectionAlone) {
  std::string input;
  for (int i = 0; i < 3; ++i) input += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  input += "GET //a/" + std::string(40000, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n";  // a head and answer to grow
  input += "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  input += "GET /last HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string whole = serve(input, -1);
  const long total = allocations;
  ASSERT_GT(total, 0);
  const std::string plain = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string plainAnswer = serve(plain, -1);
  for (long n = 0; n < total; ++n) {
    SCOPED_TRACE(n);
    const std::string got = serve(input, n);
    // What went out before the failure is exact, and nothing follows it.
    ASSERT_EQ(test_support::maskDates(got), test_support::maskDates(whole.substr(0, got.size())));
    EXPECT_EQ(test_support::fixedMemoryBudget().inUse(), 0u);
    // The next connection on the thread is untouched by what the failed one was building.
    EXPECT_EQ(test_support::maskDates(serve(plain, -1)), test_support::maskDates(plainAnswer));
  }
}

}  // namespace
}  // namespace kestrin::server
