// The Linux stream and loop under the connection coroutine, over a socket pair: waits that end
// when they should, readiness that is not lost between reads, and writes that wait for room.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/http/detached_task.hpp"
#include "platform/net/epoll_stream.hpp"
#include "platform/net/event_loop.hpp"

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

  // Runs the loop until the coroutine under test stops it, or fails after five seconds.
  void runLoop() {
    struct Guard : LoopTimer {
      EventLoop* loop;
      bool fired = false;
    } limit;
    limit.loop = &loop;
    limit.onExpired = [](LoopTimer& timer) {
      auto& self = static_cast<Guard&>(timer);
      self.fired = true;
      self.loop->stop();
    };
    loop.arm(limit, LoopClock::now() + 5s);
    loop.run();
    loop.disarm(limit);
    ASSERT_FALSE(limit.fired) << "the stream never finished";
  }

  // Calls move() on the loop's thread after delay, as the peer.
  void peerAfter(std::chrono::milliseconds delay, std::function<void()> move) {
    peerMove = std::move(move);
    peerTimer.owner = this;
    peerTimer.onExpired = [](LoopTimer& timer) { static_cast<PeerTimer&>(timer).owner->peerMove(); };
    loop.arm(peerTimer, LoopClock::now() + delay);
  }

  void peerSends(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

  struct PeerTimer : LoopTimer {
    EpollStreamTest* owner = nullptr;
  };
  EventLoop loop;
  int streamFd = -1;
  int peer = -1;
  PeerTimer peerTimer;
  std::function<void()> peerMove;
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

// A socket handed over from another thread is adopted on the loop's own thread, and counts as
// one of its connections from the moment it is handed over.
TEST_F(EpollStreamTest, HandedOverSocketIsAdoptedOnTheLoopThread) {
  struct Adopted {
    int fd = -1;
    std::thread::id thread;
    std::uint32_t countBefore = 0;
  } adopted;
  loop.setAdopt(
      [](EventLoop& on, int fd, void* context) {
        auto& record = *static_cast<Adopted*>(context);
        record.fd = fd;
        record.thread = std::this_thread::get_id();
        record.countBefore = on.connectionCount();
        {
          EpollStream stream(on, fd);  // counts itself while it lives
          EXPECT_EQ(on.connectionCount(), record.countBefore + 1);
        }
        on.stop();
      },
      &adopted);
  std::thread other([&] {
    loop.handOver(streamFd);
    EXPECT_EQ(loop.connectionCount(), 1u);
  });
  other.join();
  runLoop();
  EXPECT_EQ(adopted.fd, streamFd);
  EXPECT_EQ(adopted.thread, std::this_thread::get_id());
  EXPECT_EQ(adopted.countBefore, 0u);
  EXPECT_EQ(loop.connectionCount(), 0u);
}

}  // namespace
}  // namespace kestrin::net

#endif
