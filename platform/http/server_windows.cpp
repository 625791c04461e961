#include "platform/http/server.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "platform/http/accept_backoff.hpp"
#include "platform/http/connection_task.hpp"
#include "platform/http/detached_task.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/physical_memory.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/system_error_text.hpp"

namespace kestrin::http {

namespace {

using asio::ip::tcp;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// An operation that resumes with whether it succeeded.
template <typename Start>
struct Succeeds : AsyncOperation<Start> {
  bool await_resume() const noexcept { return !this->error; }
};
template <typename Start>
Succeeds<Start> succeeds(Start start) {
  return {{std::move(start)}};
}

// Resumes once the socket is readable or the timer has expired, whichever comes first; the other
// wait is cancelled and has completed too by the time the coroutine resumes.
struct ReadableOrTimeout {
  Socket& socket;
  Timer& timer;
  int waiting = 2;
  bool readable = false;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    socket.async_wait(Socket::wait_read, [this, coroutine](const std::error_code& error) {
      readable = !error;
      timer.cancel();
      if (--waiting == 0) coroutine.resume();
    });
    timer.async_wait([this, coroutine](const std::error_code&) {
      std::error_code ignored;
      socket.cancel(ignored);
      if (--waiting == 0) coroutine.resume();
    });
  }
  bool await_resume() const noexcept { return readable; }
};

// A connected socket in non-blocking mode, for one connection's coroutine.
class AsioStream {
 public:
  explicit AsioStream(Socket socket) : socket_(std::move(socket)) {
    // Windows does not copy the listener's settings to accepted sockets: each gets its own.
    net::configureAcceptedSocket(socket_.native_handle());
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  net::IoResult read(char* data, std::size_t capacity) {
    std::error_code error;
    const std::size_t size = socket_.read_some(asio::buffer(data, capacity), error);
    // A read that did not fill the buffer emptied the receive queue: wait before the next.
    knownReadable_ = !error && size == capacity;
    if (wouldBlock(error)) return {0, net::IoStatus::WouldBlock};
    if (error == asio::error::eof) return {0, net::IoStatus::EndOfInput};
    if (error) return {0, net::IoStatus::Failed};
    return {size, net::IoStatus::Done};
  }

  net::IoResult write(const char* data, std::size_t size) {
    std::error_code error;
    const std::size_t put = socket_.write_some(asio::buffer(data, size), error);
    if (wouldBlock(error)) return {0, net::IoStatus::WouldBlock};
    if (error) return {0, net::IoStatus::Failed};
    return {put, net::IoStatus::Done};
  }

  // Ready at once while the last read filled its buffer (a new connection counts as that).
  auto readable() { return ReadableUnlessKnown{*this}; }

  // The timer is made on the first timed wait, and kept for the ones after it.
  auto readableBefore(std::chrono::steady_clock::time_point deadline) {
    if (!timer_) timer_.emplace(socket_.get_executor());
    timer_->expires_at(deadline);
    return ReadableOrTimeout{socket_, *timer_};
  }

  auto writeAll(std::string& bytes) {
    return succeeds([this, &bytes](auto handler) {
      asio::async_write(socket_, asio::buffer(bytes), [&bytes, handler = std::move(handler)](const std::error_code& error, std::size_t) mutable {
        bytes.clear();
        handler(error);
      });
    });
  }

  void shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  struct ReadableUnlessKnown {
    AsioStream& stream;
    std::error_code error{};

    bool await_ready() const noexcept { return stream.knownReadable_; }
    void await_suspend(std::coroutine_handle<> coroutine) {
      stream.socket_.async_wait(Socket::wait_read, [this, coroutine](const std::error_code& result) {
        error = result;
        coroutine.resume();
      });
    }
    bool await_resume() const noexcept { return !error; }
  };

  Socket socket_;
  std::optional<Timer> timer_;
  bool knownReadable_ = true;
};

bool isPeerReset(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::interrupted || wouldBlock(error);
}

// Out of descriptors or memory: a flood of connections must not end the daemon.
bool isResourceShortage(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

struct EventLoops {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next = 0;

  asio::io_context& pick() {
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    return loop;
  }
};

DetachedTask acceptLoop(Acceptor& acceptor, EventLoops& loops, const Router& router, std::string listenName,
                        ShortageEpisodes& episodes, std::string& failure) {
  AcceptBackoff backoff(episodes);
  Timer timer(acceptor.get_executor());
  for (;;) {
    asio::io_context& loop = loops.pick();
    std::error_code error;
    std::optional<Socket> accepted;
    error = co_await asyncOperation([&](auto handler) {
      acceptor.async_accept(loop, [&accepted, handler = std::move(handler)](const std::error_code& result,
                                                                             Socket socket) mutable {
        if (!result) accepted.emplace(std::move(socket));
        handler(result);
      });
    });
    if (!error) {
      backoff.succeeded();
      asio::post(loop, [socket = std::move(*accepted), &router]() mutable {
        ConnectionTask<AsioStream>::serve(AsioStream(std::move(socket)), router);
      });
      continue;
    }
    if (isPeerReset(error)) continue;
    std::string text = "accept tcp " + listenName + ": accept: " + os::systemErrorText(error.value());
    if (!isResourceShortage(error)) {
      failure = std::move(text);
      acceptor.get_executor().context().stop();
      co_return;
    }
    timer.expires_after(backoff.onShortage(text));
    co_await asyncOperation([&timer](auto handler) { timer.async_wait(std::move(handler)); });
  }
}

}  // namespace

std::string Server::listenAndServe() {
  os::raiseOpenFilesLimit();
  os::returnLargeFreedBlocks();
  net::ListenerResult listener = net::openListener(address_);
  if (!listener.ok) return listener.errorText;
  const std::string port = std::to_string(listener.port);

  // The loops live until the process ends: the ones on other threads never stop, not even when
  // serving fails on main's.
  auto& loops = *new EventLoops();
  const unsigned count = os::usableProcessorCount();
  for (unsigned i = 0; i < count; ++i) loops.loops.push_back(std::make_unique<asio::io_context>(1));

  asio::io_context& mainLoop = *loops.loops[0];
  Acceptor acceptor(mainLoop);
  std::error_code error;
  acceptor.assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.handle, error);
  if (error) {
    net::closeSocket(listener.handle);
    return "listen tcp :" + port + ": " + os::systemErrorText(error.value());
  }

  for (unsigned i = 1; i < count; ++i) {
    asio::io_context* loop = loops.loops[i].get();
    std::thread([loop] {
      auto work = asio::make_work_guard(*loop);
      loop->run();
    }).detach();
  }

  std::string failure;
  ShortageEpisodes episodes;
  const std::string listenName = (listener.ipv6 ? "[::]:" : "0.0.0.0:") + port;
  auto work = asio::make_work_guard(mainLoop);
  acceptLoop(acceptor, loops, handler_, listenName, episodes, failure);
  mainLoop.run();
  if (failure.empty()) failure = "accept tcp " + listenName + ": accept: serving stopped";
  return failure;
}

}  // namespace kestrin::http
