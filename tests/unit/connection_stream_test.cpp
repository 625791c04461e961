// The stream contract (net::ConnectionStream) over every stream that models it: the epoll
// stream with its loop batching reads and sends and with it making them one by one (Linux, where
// the epoll server is built), and the Asio stream (everywhere, Windows included). Each pair is a
// connected stream, the peer's end for the test, and the loop that drives them, run for at most
// five seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/server/detached_task.hpp"
#include "platform/asio/asio_stream.hpp"
#include "platform/server/connection_stream.hpp"
#if defined(KESTRIN_EPOLL_STREAM)
#include "platform/epoll/epoll_stream.hpp"
#include "platform/epoll/event_loop.hpp"
#include "loop_driver.hpp"
#include "socket_pairs.hpp"
#endif

namespace kestrin::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KESTRIN_EPOLL_STREAM)
// The epoll stream over a socket pair.
template <EventLoop::Batching batching>
class EpollPair {
 public:
  using Stream = EpollStream;
  static constexpr const char* name = batching == EventLoop::Batching::Off ? "EpollOneByOne" : "EpollBatched";

  bool ready() const { return loop_.creationError() == 0; }
  // Once only: the stream takes over its end.
  Stream stream() { return EpollStream(loop_, pairs_.giveFirst(0)); }
  // The stream's end has no room left to send into, before the stream is made.
  void fillStreamSide() { pairs_.fill(0); }

  void peerSends(const std::string& bytes) { pairs_.send(0, bytes); }
  void peerEnds() { ::shutdown(pairs_.peer(0), SHUT_WR); }
  void peerCloses() { pairs_.closePeer(0); }
  // Appends what has arrived; false once the stream's side has ended or failed.
  bool peerReads(std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(pairs_.peer(0), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      into.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // The peer's moves, made on the loop's thread after delay; a move may ask for the next.
  void after(std::chrono::milliseconds delay, std::function<void()> move) { driver_.after(delay, std::move(move)); }
  bool run() { return driver_.run(); }
  void stop() { loop_.stop(); }

 private:
  EventLoop loop_{batching};
  SocketPairs pairs_{1};
  LoopDriver driver_{loop_};
};
#endif

// The Asio stream over a loopback TCP connection.
class AsioPair {
 public:
  using Stream = AsioStream;
  static constexpr const char* name = "Asio";

  AsioPair() {
    AsioAcceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    mine_.emplace(acceptor.accept());
    mine_->non_blocking(true);
    peer_.non_blocking(true);
  }

  bool ready() const { return mine_ && mine_->is_open() && peer_.is_open(); }
  Stream stream() { return AsioStream(std::move(*mine_)); }
  // TCP acknowledges late (and a window may open late), so the stream's side is filled until a
  // pause changes nothing.
  void fillStreamSide() {
    std::string block(65536, 'f');
    for (int round = 0; round < 50; ++round) {
      std::size_t sent = 0;
      for (std::size_t size : {block.size(), std::size_t{1}}) {
        std::error_code error;
        while (!error) sent += mine_->write_some(asio::buffer(block.data(), size), error);
      }
      if (sent == 0 && round > 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  void peerSends(const std::string& bytes) {
    std::error_code error;
    ASSERT_EQ(asio::write(peer_, asio::buffer(bytes), error), bytes.size()) << error.message();
  }
  void peerEnds() {
    std::error_code ignored;
    peer_.shutdown(AsioSocket::shutdown_send, ignored);
  }
  void peerCloses() {
    std::error_code ignored;
    peer_.close(ignored);
  }
  bool peerReads(std::string& into) {
    char buffer[65536];
    for (;;) {
      std::error_code error;
      const std::size_t got = peer_.read_some(asio::buffer(buffer), error);
      if (error) return error == asio::error::would_block || error == asio::error::try_again;
      into.append(buffer, got);
    }
  }

  void after(std::chrono::milliseconds delay, std::function<void()> move) {
    timer_.expires_after(delay);
    timer_.async_wait([move = std::move(move)](const std::error_code& error) {
      if (!error) move();
    });
  }
  bool run() {
    io_.run_for(5s);
    return stopped_;
  }
  void stop() {
    stopped_ = true;
    io_.stop();
  }

 private:
  asio::io_context io_;
  AsioSocket peer_{io_};
  std::optional<AsioSocket> mine_;
  AsioTimer timer_{io_};
  bool stopped_ = false;
};

template <typename Pair>
class ConnectionStreamTest : public ::testing::Test {
  static_assert(ConnectionStream<typename Pair::Stream>);

 protected:
  void SetUp() override { ASSERT_TRUE(pair.ready()); }
  void runLoop() { ASSERT_TRUE(pair.run()) << "the stream never finished"; }

  Pair pair;
};

#if defined(KESTRIN_EPOLL_STREAM)
using Pairs = ::testing::Types<EpollPair<EventLoop::Batching::WhereOffered>, EpollPair<EventLoop::Batching::Off>,
                               AsioPair>;
#else
using Pairs = ::testing::Types<AsioPair>;
#endif
struct PairName {
  template <typename Pair>
  static std::string GetName(int) {
    return Pair::name;
  }
};
TYPED_TEST_SUITE(ConnectionStreamTest, Pairs, PairName);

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

TYPED_TEST(ConnectionStreamTest, DataAndEndArrivingWhileWaitingAreBothSeen) {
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

TYPED_TEST(ConnectionStreamTest, BytesArrivingAfterAShortReadWakeTheStream) {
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

TYPED_TEST(ConnectionStreamTest, TimedWaitEndsAtItsDeadline) {
  bool readable = true;
  Clock::duration waited{};
  waitBefore(this->pair.stream(), this->pair, 50ms, readable, waited);
  this->runLoop();
  EXPECT_FALSE(readable);
  EXPECT_GE(waited, 50ms);
}

TYPED_TEST(ConnectionStreamTest, TimedWaitEndsEarlyWhenBytesArrive) {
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
TYPED_TEST(ConnectionStreamTest, SendNowWithoutRoomWouldBlockAndKeepsTheBytes) {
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
TYPED_TEST(ConnectionStreamTest, SendAllWaitsForRoomAndKeepsTheOrder) {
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

TYPED_TEST(ConnectionStreamTest, SendAllToAClosedPeerFails) {
  // More than the kernel buffers of both ends hold, so it cannot all have gone before the close.
  std::string bytes(64 * 1024 * 1024, 'x');
  this->pair.after(20ms, [this] { this->pair.peerCloses(); });
  bool ok = true;
  sendAll(this->pair.stream(), this->pair, bytes, ok);
  this->runLoop();
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace kestrin::net
