// The Linux stream over socket pairs, with the loop batching its reads and sends and with it
// making them one by one: streams woken in one readiness batch each read and send exactly their
// own bytes. What every stream does alone is in tests/support/stream_contract.hpp.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/epoll/epoll_stream.hpp"
#include "platform/epoll/event_loop.hpp"
#include "platform/epoll/socket_ring.hpp"
#include "platform/server/detached_task.hpp"
#include "tests/support/loop_driver.hpp"
#include "tests/support/socket_pairs.hpp"

namespace kestrin::net {
namespace {

using namespace std::chrono_literals;

// What one stream saw.
struct Reading {
  std::string received;
  bool ended = false;
  bool failed = false;
  std::vector<std::size_t> readSizes;
};

// Reads until the end of input with a buffer of bufferSize, then counts itself done. With a
// time limit every wait is a timed one, as a closing connection's.
server::DetachedTask readToEnd(EpollStream stream, std::size_t bufferSize, Reading& reading, std::size_t& done,
                             std::size_t all, EventLoop& loop, std::chrono::milliseconds limit = {}) {
  std::vector<char> buffer(bufferSize);
  const auto deadline = LoopClock::now() + limit;
  for (;;) {
    if (!(limit.count() > 0 ? co_await stream.readableBefore(deadline) : co_await stream.readable())) {
      reading.failed = true;
      break;
    }
    const IoResult got = stream.read(buffer.data(), buffer.size());
    if (got.status == IoStatus::Done) {
      reading.received.append(buffer.data(), got.size);
      reading.readSizes.push_back(got.size);
    }
    if (got.status == IoStatus::EndOfInput) {
      reading.ended = true;
      break;
    }
    if (got.status == IoStatus::Failed) {
      reading.failed = true;
      break;
    }
  }
  if (++done == all) loop.stop();
}

class BatchedStreamsTest : public ::testing::TestWithParam<EventLoop::Batching> {
 protected:
  void runLoop() { ASSERT_TRUE(driver.run()) << "the streams never finished"; }
  // The peer's moves, made on the loop's thread while the code under test waits.
  void peerAfter(std::chrono::milliseconds delay, std::function<void()> move) { driver.after(delay, std::move(move)); }

  EventLoop loop{GetParam()};
  LoopDriver driver{loop};
};

// The bytes of every stream arrive while all of them wait, so one readiness report names them
// all and, with batching, one ring call reads them all.
TEST_P(BatchedStreamsTest, StreamsWokenTogetherEachReadTheirOwnBytes) {
  ASSERT_EQ(loop.creationError(), 0);
  if (GetParam() == EventLoop::Batching::Off) {
    EXPECT_FALSE(loop.batchesTransfers());
  } else {
    SocketRing probe;
    EXPECT_EQ(loop.batchesTransfers(), probe.open(1));
  }
  constexpr std::size_t count = 12;
  SocketPairs pairs(count);
  std::vector<std::string> sent(count);
  std::vector<std::size_t> bufferSizes(count, 16384);
  for (std::size_t i = 0; i < count; ++i) sent[i] = "stream " + std::to_string(i) + ";";
  // More than one batched read brings: the stream's own read fetches the rest at once.
  sent[3] = std::string(3 * EventLoop::queuedReadSize + 17, 'b');
  // Exactly what a batched read brings: the stream must look for more, and find none.
  sent[4] = std::string(EventLoop::queuedReadSize, 'e');
  // A stream reading into a small buffer is never handed more than that buffer takes.
  bufferSizes[5] = 4;
  sent[5] = "small buffer, many reads";

  // Every other stream waits with a deadline well after its bytes arrive; one more waits with
  // a deadline before they do, and none come: it must end at its deadline all the same.
  SocketPairs silentPair(1);
  Reading silent;
  std::vector<Reading> readings(count);
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    readToEnd(EpollStream(loop, pairs.giveFirst(i)), bufferSizes[i], readings[i], done, count + 1, loop,
              i % 2 ? 3000ms : 0ms);
  }
  readToEnd(EpollStream(loop, silentPair.giveFirst(0)), 16384, silent, done, count + 1, loop, 10ms);
  peerAfter(20ms, [&] {
    for (std::size_t i = 0; i < count; ++i) pairs.send(i, sent[i]);
    for (std::size_t i = 0; i < count; ++i) ::shutdown(pairs.peer(i), SHUT_WR);
  });
  runLoop();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(readings[i].received, sent[i]) << "stream " << i;
    EXPECT_TRUE(readings[i].ended) << "stream " << i;
    EXPECT_FALSE(readings[i].failed) << "stream " << i;
  }
  EXPECT_TRUE(silent.failed);
  EXPECT_TRUE(silent.received.empty());
  // One read took all of the long input, as one direct read of the whole buffer would have.
  ASSERT_FALSE(readings[3].readSizes.empty());
  EXPECT_EQ(readings[3].readSizes[0], sent[3].size());
  for (std::size_t size : readings[5].readSizes) EXPECT_LE(size, 4u);
}

// Answers once to one request: waits for it, reads it, and sends reply (kept in `left`, as the
// caller's bytes are after the send).
server::DetachedTask answerOnce(EpollStream stream, std::string reply, IoResult& result, std::string& left,
                              std::size_t& done, std::size_t all, EventLoop& loop) {
  char request[64];
  for (;;) {
    if (!co_await stream.readable()) break;
    const IoResult got = stream.read(request, sizeof request);
    if (got.status != IoStatus::WouldBlock) break;
  }
  result = co_await stream.sendNow(reply);
  left = reply;
  if (++done == all) loop.stop();
}

// Streams woken together answer together: each answer reaches its own peer whole, and a send
// that could not go tells its caller so, with the bytes still in the caller's hands.
TEST_P(BatchedStreamsTest, StreamsWokenTogetherEachSendTheirOwnAnswer) {
  ASSERT_EQ(loop.creationError(), 0);
  constexpr std::size_t count = 8;
  constexpr std::size_t full = 5;
  constexpr std::size_t gone = 6;
  SocketPairs pairs(count);
  std::vector<std::string> replies(count);
  for (std::size_t i = 0; i < count; ++i) replies[i] = "answer " + std::to_string(i);
  // Longer than a queued send takes: sent directly, whole.
  replies[2] = std::string(3 * EventLoop::queuedSendSize, 'L');
  pairs.fill(full);
  std::vector<IoResult> results(count, IoResult{0, IoStatus::Failed});
  std::vector<std::string> left(count);
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    answerOnce(EpollStream(loop, pairs.giveFirst(i)), replies[i], results[i], left[i], done, count, loop);
  }
  peerAfter(20ms, [&] {
    for (std::size_t i = 0; i < count; ++i) pairs.send(i, "request");
    ::close(pairs.peer(gone));
  });
  runLoop();
  for (std::size_t i = 0; i < count; ++i) {
    if (i == full || i == gone) continue;
    EXPECT_EQ(results[i].status, IoStatus::Done) << "stream " << i;
    EXPECT_EQ(results[i].size, replies[i].size()) << "stream " << i;
    std::string received(replies[i].size() + 1, '\0');
    const ssize_t got = ::recv(pairs.peer(i), received.data(), received.size(), MSG_DONTWAIT);
    ASSERT_GE(got, 0) << "stream " << i;
    received.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(received, replies[i]) << "stream " << i;
  }
  EXPECT_EQ(results[full].status, IoStatus::WouldBlock);
  EXPECT_EQ(left[full], replies[full]);
  EXPECT_EQ(results[gone].status, IoStatus::Failed);
}

const auto bothWays = ::testing::Values(EventLoop::Batching::WhereOffered, EventLoop::Batching::Off);
std::string wayName(const ::testing::TestParamInfo<EventLoop::Batching>& info) {
  return info.param == EventLoop::Batching::Off ? "OneByOne" : "Batched";
}
INSTANTIATE_TEST_SUITE_P(BothWays, BatchedStreamsTest, bothWays, wayName);

}  // namespace
}  // namespace kestrin::net

#endif
