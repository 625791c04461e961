// The stream contract (tests/support/stream_contract.hpp) over the epoll stream, with its loop
// batching reads and sends and with it making them one by one.
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "platform/epoll/epoll_stream.hpp"
#include "platform/epoll/event_loop.hpp"
#include "tests/support/loop_driver.hpp"
#include "tests/support/socket_pairs.hpp"
#include "tests/support/stream_contract.hpp"

namespace kestrin::net::stream_contract {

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

using EpollPairs = ::testing::Types<EpollPair<EventLoop::Batching::WhereOffered>, EpollPair<EventLoop::Batching::Off>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Epoll, ConnectionStreamTest, EpollPairs, PairName);

}  // namespace kestrin::net::stream_contract
