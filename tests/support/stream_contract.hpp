#pragma once
// The stream contract (net::ConnectionStream) as one typed suite, instantiated over every stream
// that models it by the tests of the server it belongs to (tests/unit/epoll, tests/unit/asio).
// A Pair names its Stream and a name, and gives a connected stream, the peer's end for the test,
// and the loop that drives them, run for at most five seconds:
//   bool ready(); Stream stream(); void fillStreamSide();
//   void peerSends(const std::string&); void peerEnds(); void peerCloses();
//   bool peerReads(std::string& into);  // false once the stream's side has ended or failed
//   void after(std::chrono::milliseconds, std::function<void()>); bool run(); void stop();
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/server/connection_stream.hpp"
#include "platform/server/detached_task.hpp"

namespace kestrin::net::stream_contract {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pair>
class ConnectionStreamTest : public ::testing::Test {
  static_assert(ConnectionStream<typename Pair::Stream>);

 protected:
  void SetUp() override { ASSERT_TRUE(pair.ready()); }
  void runLoop() { ASSERT_TRUE(pair.run()) << "the stream never finished"; }

  Pair pair;
};

struct PairName {
  template <typename Pair>
  static std::string GetName(int) {
    return Pair::name;
  }
};
TYPED_TEST_SUITE_P(ConnectionStreamTest);

template <typename Pair>
server::DetachedTask readUntilEnd(typename Pair::Stream stream, Pair& pair, std::string& received, bool& ended) {
  char buffer[4];
  for (;;) {
    if (!co_await stream.readable()) break;
    const IoResult got = stream.read(buffer, sizeof buffer);
    if (got.status == IoStatus::Done) received.append(buffer, got.size);
    if (got.status == IoStatus::EndOfInput) {
      ended = true;
      break;
    }
    if (got.status == IoStatus::Failed) break;
  }
  pair.stop();
}

TYPED_TEST_P(ConnectionStreamTest, DataAndEndArrivingWhileWaitingAreBothSeen) {
  std::string received;
  bool ended = false;
  // The bytes and the end come in one readiness report; the read that takes the bytes comes
  // back short, and the end must still be read after it.
  this->pair.after(20ms, [this] {
    this->pair.peerSends("abcdef");
    this->pair.peerEnds();
  });
  readUntilEnd(this->pair.stream(), this->pair, received, ended);
  this->runLoop();
  EXPECT_EQ(received, "abcdef");
  EXPECT_TRUE(ended);
}

TYPED_TEST_P(ConnectionStreamTest, BytesArrivingAfterAShortReadWakeTheStream) {
  std::string received;
  bool ended = false;
  this->pair.peerSends("ab");
  this->pair.after(20ms, [this] {
    this->pair.peerSends("cd");
    this->pair.after(20ms, [this] { this->pair.peerEnds(); });
  });
  readUntilEnd(this->pair.stream(), this->pair, received, ended);
  this->runLoop();
  EXPECT_EQ(received, "abcd");
  EXPECT_TRUE(ended);
}

template <typename Pair>
server::DetachedTask waitBefore(typename Pair::Stream stream, Pair& pair, std::chrono::milliseconds within,
                              bool& readable, Clock::duration& waited) {
  const auto start = Clock::now();
  char buffer[16];
  (void)stream.read(buffer, sizeof buffer);  // nothing there yet: the stream learns it must wait
  readable = co_await stream.readableBefore(start + within);
  waited = Clock::now() - start;
  pair.stop();
}

TYPED_TEST_P(ConnectionStreamTest, TimedWaitEndsAtItsDeadline) {
  bool readable = true;
  Clock::duration waited{};
  waitBefore(this->pair.stream(), this->pair, 50ms, readable, waited);
  this->runLoop();
  EXPECT_FALSE(readable);
  EXPECT_GE(waited, 50ms);
}

TYPED_TEST_P(ConnectionStreamTest, TimedWaitEndsEarlyWhenBytesArrive) {
  bool readable = false;
  Clock::duration waited{};
  this->pair.after(20ms, [this] { this->pair.peerSends("x"); });
  waitBefore(this->pair.stream(), this->pair, 3000ms, readable, waited);
  this->runLoop();
  EXPECT_TRUE(readable);
  EXPECT_LT(waited, 3000ms);
}

template <typename Pair>
server::DetachedTask sendOnce(typename Pair::Stream stream, Pair& pair, std::string bytes, IoResult& result,
                            std::string& left) {
  result = co_await stream.sendNow(bytes);
  left = bytes;
  pair.stop();
}

// A send with no room at all says so, and the caller's bytes are all still there.
TYPED_TEST_P(ConnectionStreamTest, SendNowWithoutRoomWouldBlockAndKeepsTheBytes) {
  this->pair.fillStreamSide();
  IoResult result{1, IoStatus::Done};
  std::string left;
  sendOnce(this->pair.stream(), this->pair, "an answer", result, left);
  this->runLoop();
  EXPECT_EQ(result.status, IoStatus::WouldBlock);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(left, "an answer");
}

template <typename Pair>
server::DetachedTask sendAll(typename Pair::Stream stream, Pair& pair, std::string& bytes, bool& ok) {
  ok = co_await stream.sendAll(bytes);
  pair.stop();
}

// More than the socket buffers hold, so the send waits for room again and again.
TYPED_TEST_P(ConnectionStreamTest, SendAllWaitsForRoomAndKeepsTheOrder) {
  std::string bytes;
  for (int i = 0; bytes.size() < 16 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  const std::string expected = bytes;
  std::string drained;
  // The peer reads only once the stream has filled the socket and waits, then a little at a time.
  std::function<void()> drain = [&] {
    this->pair.peerReads(drained);
    if (drained.size() < expected.size()) this->pair.after(1ms, drain);
  };
  this->pair.after(20ms, drain);
  bool ok = false;
  sendAll(this->pair.stream(), this->pair, bytes, ok);
  this->runLoop();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(bytes.empty());
  // What the kernel still holds arrives once read.
  for (int i = 0; i < 5000 && drained.size() < expected.size() && this->pair.peerReads(drained); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(drained.size(), expected.size());
  EXPECT_TRUE(drained == expected);
}

TYPED_TEST_P(ConnectionStreamTest, SendAllToAClosedPeerFails) {
  // More than the kernel buffers of both ends hold, so it cannot all have gone before the close.
  std::string bytes(64 * 1024 * 1024, 'x');
  this->pair.after(20ms, [this] { this->pair.peerCloses(); });
  bool ok = true;
  sendAll(this->pair.stream(), this->pair, bytes, ok);
  this->runLoop();
  EXPECT_FALSE(ok);
}

REGISTER_TYPED_TEST_SUITE_P(ConnectionStreamTest,
                            DataAndEndArrivingWhileWaitingAreBothSeen,
                            BytesArrivingAfterAShortReadWakeTheStream,
                            TimedWaitEndsAtItsDeadline,
                            TimedWaitEndsEarlyWhenBytesArrive,
                            SendNowWithoutRoomWouldBlockAndKeepsTheBytes,
                            SendAllWaitsForRoomAndKeepsTheOrder,
                            SendAllToAClosedPeerFails);

}  // namespace kestrin::net::stream_contract
