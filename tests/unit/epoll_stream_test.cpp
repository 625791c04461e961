// The Linux stream and loop under the connection coroutine, over a socket pair: waits that end
// when they should, readiness that is not lost between reads, writes that wait for room, and
// work posted to the loop from other threads.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/detached_task.hpp"
#include "platform/net/epoll_stream.hpp"
#include "platform/net/event_loop.hpp"
#include "loop_driver.hpp"

namespace kestrin::net {
namespace {

using namespace std::chrono_literals;

// A loop, one end of a socket pair for the stream and the other for the test as the peer, and a
// timer for the peer's moves while the stream waits. Every run ends within five seconds.
class EpollStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loop.creationError(), 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    streamFd = fds[0];
    peer = fds[1];
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }

  void runLoop() { ASSERT_TRUE(driver.run()) << "the stream never finished"; }
  // The peer's moves, made on the loop's thread while the code under test waits.
  void peerAfter(std::chrono::milliseconds delay, std::function<void()> move) { driver.after(delay, std::move(move)); }
  void peerSends(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

  EventLoop loop;
  int streamFd = -1;
  int peer = -1;
  LoopDriver driver{loop};
};

http::DetachedTask readUntilEnd(EpollStream stream, EventLoop& loop, std::string& received, bool& ended) {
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
  loop.stop();
}

TEST_F(EpollStreamTest, DataAndEndArrivingWhileWaitingAreBothSeen) {
  std::string received;
  bool ended = false;
  // The bytes and the end come in one readiness report; the read that takes the bytes comes
  // back short, and the end must still be read after it.
  peerAfter(20ms, [this] {
    peerSends("abcdef");
    ::shutdown(peer, SHUT_WR);
  });
  readUntilEnd(EpollStream(loop, streamFd), loop, received, ended);
  runLoop();
  EXPECT_EQ(received, "abcdef");
  EXPECT_TRUE(ended);
}

TEST_F(EpollStreamTest, BytesArrivingAfterAShortReadWakeTheStream) {
  std::string received;
  bool ended = false;
  peerSends("ab");
  peerAfter(20ms, [this] {
    peerSends("cd");
    peerAfter(20ms, [this] { ::shutdown(peer, SHUT_WR); });
  });
  readUntilEnd(EpollStream(loop, streamFd), loop, received, ended);
  runLoop();
  EXPECT_EQ(received, "abcd");
  EXPECT_TRUE(ended);
}

http::DetachedTask waitBefore(EpollStream stream, EventLoop& loop, std::chrono::milliseconds within, bool& readable,
                              std::chrono::steady_clock::duration& waited) {
  const auto start = LoopClock::now();
  char buffer[16];
  (void)stream.read(buffer, sizeof buffer);  // nothing there yet: the stream learns it must wait
  readable = co_await stream.readableBefore(start + within);
  waited = LoopClock::now() - start;
  loop.stop();
}

TEST_F(EpollStreamTest, TimedWaitEndsAtItsDeadline) {
  bool readable = true;
  std::chrono::steady_clock::duration waited{};
  waitBefore(EpollStream(loop, streamFd), loop, 50ms, readable, waited);
  runLoop();
  EXPECT_FALSE(readable);
  EXPECT_GE(waited, 50ms);
}

TEST_F(EpollStreamTest, TimedWaitEndsEarlyWhenBytesArrive) {
  bool readable = false;
  std::chrono::steady_clock::duration waited{};
  peerAfter(20ms, [this] { peerSends("x"); });
  waitBefore(EpollStream(loop, streamFd), loop, 3000ms, readable, waited);
  runLoop();
  EXPECT_TRUE(readable);
  EXPECT_LT(waited, 3000ms);
}

http::DetachedTask sendAll(EpollStream stream, EventLoop& loop, std::string& bytes, bool& ok) {
  ok = co_await stream.writeAll(bytes);
  loop.stop();
}

TEST_F(EpollStreamTest, WriteAllWaitsForRoomAndKeepsTheOrder) {
  std::string bytes;
  for (int i = 0; bytes.size() < 4 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  const std::string expected = bytes;
  std::string drained;
  // The peer reads only once the stream has filled the socket and waits.
  std::function<void()> drain = [&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      drained.append(buffer, static_cast<std::size_t>(got));
    }
    if (drained.size() < expected.size()) peerAfter(1ms, drain);
  };
  peerAfter(20ms, drain);
  bool ok = false;
  sendAll(EpollStream(loop, streamFd), loop, bytes, ok);
  runLoop();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(bytes.empty());
  drain();
  EXPECT_EQ(drained.size(), expected.size());
  EXPECT_TRUE(drained == expected);
}

TEST_F(EpollStreamTest, WriteAllToAClosedPeerFails) {
  std::string bytes(8 * 1024 * 1024, 'x');
  peerAfter(20ms, [this] {
    ::close(peer);
    peer = -1;
  });
  bool ok = true;
  sendAll(EpollStream(loop, streamFd), loop, bytes, ok);
  runLoop();
  EXPECT_FALSE(ok);
}

// Work posted from other threads while the loop runs is run on the loop's own thread, each
// piece once, in the order each thread posted it; work posted from posted work runs too.
TEST_F(EpollStreamTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  constexpr int perThread = 200;
  std::vector<int> ran[2];
  std::vector<std::thread::id> threads;
  bool nestedRan = false;
  std::thread posters[2];
  for (int t = 0; t < 2; ++t) {
    posters[t] = std::thread([&, t] {
      for (int i = 0; i < perThread; ++i) {
        loop.post([&, t, i] {
          ran[t].push_back(i);
          threads.push_back(std::this_thread::get_id());
          if (ran[0].size() + ran[1].size() == 2 * perThread) {
            loop.post([&] {
              nestedRan = true;
              loop.stop();
            });
          }
        });
      }
    });
  }
  runLoop();
  posters[0].join();
  posters[1].join();
  std::vector<int> expected(perThread);
  for (int i = 0; i < perThread; ++i) expected[i] = i;
  EXPECT_EQ(ran[0], expected);
  EXPECT_EQ(ran[1], expected);
  EXPECT_TRUE(nestedRan);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrin::net

#endif
