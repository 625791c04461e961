#include "platform/server/server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/epoll/epoll_stream.hpp"
#include "platform/epoll/event_loop.hpp"
#include "platform/epoll/loop_choice.hpp"
#include "platform/net/listener.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/system_error_text.hpp"
#include "platform/server/accept_policy.hpp"
#include "platform/server/loop_failure.hpp"
#include "platform/server/serve_connection.hpp"
#include "platform/server/serving_listener.hpp"

namespace kestrin::server {

namespace {

using net::EventLoop;

// Accepts taken per readiness report before the loop turns to its connections again.
constexpr int acceptBatch = 16;

// One event loop and the connections it serves, as this server counts them (read from any
// thread, to choose where a new connection goes).
struct ServingLoop {
  EventLoop loop;
  std::atomic<std::uint32_t> connections{0};
  std::size_t index = 0;  // among the server's loops
};

// A connection's stream, counted among its loop's connections while it lives.
class CountedStream : public net::EpollStream {
 public:
  CountedStream(ServingLoop& serving, int fd) noexcept : EpollStream(serving.loop, fd), serving_(&serving) {
    serving.connections.fetch_add(1, std::memory_order_relaxed);
  }
  CountedStream(CountedStream&& other) noexcept
      : EpollStream(std::move(other)), serving_(std::exchange(other.serving_, nullptr)) {}
  ~CountedStream() {
    if (serving_) serving_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  ServingLoop* serving_;
};

// What the accepting loops share.
struct Listening {
  const http::Router& router;
  int fd;
  std::uint32_t events;
  std::string name;
  std::vector<ServingLoop*> loops{};  // main's first
  ShortageEpisodes episodes{};
  std::mutex failureMutex{};
  std::string failure{};

  // An accept error that ends serving: main's loop stops, and listenAndServe returns the text.
  void fail(std::string text) {
    {
      std::lock_guard lock(failureMutex);
      if (failure.empty()) failure = std::move(text);
    }
    loops[0]->loop.stop();
  }

  // The loop that serves a connection accepted on `accepting`: itself, unless another serves
  // far fewer (see loopForNewConnection).
  ServingLoop& servingLoop(ServingLoop& accepting) const noexcept {
    const std::size_t chosen = loopForNewConnection(loops.size(), accepting.index, [this](std::size_t i) {
      return loops[i]->connections.load(std::memory_order_relaxed);
    });
    return *loops[chosen];
  }

  // Serves a connection accepted on `accepting` there, or hands it to a loop that serves far
  // fewer. A handed-over connection counts there from now, so that a burst of hand-overs sees
  // the connections already on their way.
  void serve(ServingLoop& accepting, int fd) {
    ServingLoop& serving = servingLoop(accepting);
    if (&serving == &accepting) {
      serveConnection(CountedStream(serving, fd), router);
      return;
    }
    serving.connections.fetch_add(1, std::memory_order_relaxed);
    try {
      serving.loop.post([this, &serving, fd] {
        serving.connections.fetch_sub(1, std::memory_order_relaxed);  // the stream counts it from here on
        serveConnection(CountedStream(serving, fd), router);
      });
    } catch (const std::bad_alloc&) {
      // No room to hand it over: it is served where it was accepted.
      serving.connections.fetch_sub(1, std::memory_order_relaxed);
      serveConnection(CountedStream(accepting, fd), router);
    }
  }
};

// Every loop accepts for itself from the one listener, so a connection is served on the thread
// that accepted it and no hand-off between threads is needed. With several loops the listener is
// registered exclusively, so that one connection wakes one loop. The acceptor is its own watch of
// the listener and its own timer for pauses.
class Acceptor : private net::Watch, private net::LoopTimer {
 public:
  Acceptor(ServingLoop& serving, Listening& listening) noexcept
      : serving_(serving), loop_(serving.loop), listening_(listening), backoff_(listening.episodes) {
    onEvents = [](net::Watch& watch, std::uint32_t) { static_cast<Acceptor&>(watch).acceptReady(); };
    onExpired = [](net::LoopTimer& timer) { static_cast<Acceptor&>(timer).resume(); };
  }

  int start() noexcept { return loop_.add(listening_.fd, listening_.events, *this); }

 private:
  void acceptReady() {
    for (int i = 0; i < acceptBatch; ++i) {
      const int fd = ::accept4(listening_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff_.succeeded();
        listening_.serve(serving_, fd);
        continue;
      }
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) return;
      const AcceptAction action = linuxAcceptAction(code);
      if (action == AcceptAction::Drop) continue;
      try {
        failed(action, code);
      } catch (const std::bad_alloc&) {
        // Out of memory for the failure's text or the pause's timer: the listener stays in the
        // loop, level triggered, and the accept is tried again on the loop's next turn.
      }
      return;
    }
  }

  void failed(AcceptAction action, int code) {
    std::string text = acceptFailureText(listening_.name, os::systemErrorText(code));
    if (action == AcceptAction::Fail) {
      loop_.remove(listening_.fd);
      listening_.fail(std::move(text));
      return;
    }
    loop_.arm(*this, net::LoopClock::now() + backoff_.onShortage(text));
    // The listener is level triggered: while accepting pauses it must leave the loop.
    loop_.remove(listening_.fd);
  }

  void resume() {
    const int code = start();
    if (code != 0) {
      listening_.fail(acceptFailureText(listening_.name, os::systemErrorText(code)));
      return;
    }
    acceptReady();
  }

  ServingLoop& serving_;
  EventLoop& loop_;
  Listening& listening_;
  AcceptBackoff backoff_;
};

}  // namespace

std::string Server::listenAndServe() {
  net::ListenerResult listener = openServingListener(address_);
  if (!listener.ok) return listener.errorText;
  const auto setupFailure = [&](const char* call, int code) {
    net::closeSocket(listener.handle);
    return net::listenFailureText(listener.port, call, code);
  };
  // The listener arrives with the settings its connections copy (openListener made them before
  // it listened).
  const int flags = ::fcntl(listener.handle, F_GETFL);
  if (flags < 0 || ::fcntl(listener.handle, F_SETFL, flags | O_NONBLOCK) != 0) return setupFailure("fcntl", errno);

  const unsigned count = os::usableProcessorCount();
  // The loops, their acceptors and what they share live until the process ends: the loops on
  // other threads never stop, not even when serving fails on main's.
  auto& loops = *new std::vector<std::unique_ptr<ServingLoop>>();
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<ServingLoop>());
    loops.back()->index = i;
    if (const int code = loops.back()->loop.creationError()) return setupFailure("epoll_create1", code);
  }
  auto& listening = *new Listening{.router = router_,
                                   .fd = listener.handle,
                                   .events = EPOLLIN | (count > 1 ? EPOLLEXCLUSIVE : 0u),
                                   .name = net::listenName(listener)};
  for (auto& loop : loops) listening.loops.push_back(loop.get());
  for (unsigned i = 0; i < count; ++i) {
    auto& acceptor = *new Acceptor(*loops[i], listening);
    int code = acceptor.start();
    if (code == EINVAL && (listening.events & EPOLLEXCLUSIVE)) {
      // A kernel without exclusive wake-ups: every loop is woken, one of them accepts.
      listening.events &= ~static_cast<std::uint32_t>(EPOLLEXCLUSIVE);
      code = acceptor.start();
    }
    if (code != 0) return setupFailure("epoll_ctl", code);
  }

  for (unsigned i = 1; i < count; ++i) {
    std::thread([loop = &loops[i]->loop] { runLoop(*loop); }).detach();
  }
  beginServing();
  runLoop(loops[0]->loop);

  std::lock_guard lock(listening.failureMutex);
  return listening.failure.empty() ? acceptFailureText(listening.name, "serving stopped") : listening.failure;
}

}  // namespace kestrin::server
