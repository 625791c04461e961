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
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/write.hpp>
#include <mswsock.h>

#include "platform/http/accept_policy.hpp"
#include "platform/http/connection_task.hpp"
#include "platform/http/detached_task.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/physical_memory.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/service.hpp"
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
  // The socket is set up already, in non-blocking mode (see setUpAccepted).
  explicit AsioStream(Socket socket) : socket_(std::move(socket)) {}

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

struct EventLoops {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next = 0;

  asio::io_context& pick() {
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    return loop;
  }
};

// Accepts kept in flight at once: while one completion is handled, the others can already take
// the next connections from the backlog.
constexpr unsigned acceptsInFlight = 8;

// What the accepting coroutines share; they all run on main's loop.
struct Listening {
  Acceptor& acceptor;
  bool ipv6;
  EventLoops& loops;
  const Router& router;
  std::string name;
  ShortageEpisodes episodes;
  std::string failure;

  // An accept error that ends serving: main's loop stops, and listenAndServe returns the text.
  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
    acceptor.get_executor().context().stop();
  }
};

// Room AcceptEx needs for the local and the remote address it writes.
constexpr DWORD addressSpace = sizeof(sockaddr_in6) + 16;
struct AcceptedAddresses {
  char bytes[2 * addressSpace];
};

// Accepts the next connection of the listener into `accepted`; resumes with 0 or the Win32 or
// Winsock code of the failure, as the completion port reports it.
auto acceptInto(Listening& listening, SOCKET accepted, AcceptedAddresses& addresses) {
  return asyncOperation([&listening, accepted, &addresses](auto handler) {
    asio::windows::overlapped_ptr overlapped(listening.acceptor.get_executor(), std::move(handler));
    DWORD received = 0;
    const BOOL done = ::AcceptEx(listening.acceptor.native_handle(), accepted, addresses.bytes, 0, addressSpace,
                                 addressSpace, &received, overlapped.get());
    const int code = done ? 0 : ::WSAGetLastError();
    if (done || code == ERROR_IO_PENDING) {
      // The completion port reports the outcome.
      overlapped.release();
    } else {
      overlapped.complete(std::error_code(code, asio::error::get_system_category()), 0);
    }
  });
}

// Makes an accepted socket a connection of one of the loops, and starts serving it there.
// Every failure here is that connection's own: it is closed, and accepting goes on.
void setUpAccepted(Listening& listening, SOCKET accepted) {
  // Gives the socket the listener's properties, which getpeername, shutdown and the socket
  // options need.
  SOCKET listener = listening.acceptor.native_handle();
  if (::setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                   sizeof listener) != 0 ||
      // Windows does not copy the listener's settings to accepted sockets: each gets its own.
      net::configureAcceptedSocket(accepted) != 0) {
    ::closesocket(accepted);
    return;
  }
  asio::io_context& loop = listening.loops.pick();
  Socket socket(loop);
  std::error_code error;
  socket.assign(listening.ipv6 ? tcp::v6() : tcp::v4(), accepted, error);
  if (error) {
    ::closesocket(accepted);
    return;
  }
  socket.non_blocking(true, error);
  if (error) return;
  asio::post(loop, [socket = std::move(socket), &router = listening.router]() mutable {
    ConnectionTask<AsioStream>::serve(AsioStream(std::move(socket)), router);
  });
}

// One of the accepts in flight, for as long as serving lasts: it makes the socket to accept
// into, waits for a connection, and hands it over; a failure goes by whose it is.
DetachedTask acceptLoop(Listening& listening) {
  AcceptBackoff backoff(listening.episodes);
  Timer timer(listening.acceptor.get_executor());
  AcceptedAddresses addresses;
  for (;;) {
    const SOCKET accepted = net::createAcceptSocket(listening.ipv6);
    int code = accepted == INVALID_SOCKET ? ::WSAGetLastError() : 0;
    if (code == 0) code = (co_await acceptInto(listening, accepted, addresses)).value();
    if (code == 0) {
      backoff.succeeded();
      setUpAccepted(listening, accepted);
      continue;
    }
    if (accepted != INVALID_SOCKET) ::closesocket(accepted);
    const AcceptAction action = windowsAcceptAction(code);
    if (action == AcceptAction::Drop) continue;
    std::string text = acceptFailureText(listening.name, os::systemErrorText(code));
    if (action == AcceptAction::Fail) {
      listening.fail(std::move(text));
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

  // The loops live until the process ends: the ones on other threads never stop, not even when
  // serving fails on main's.
  auto& loops = *new EventLoops();
  const unsigned count = os::usableProcessorCount();
  for (unsigned i = 0; i < count; ++i) loops.loops.push_back(std::make_unique<asio::io_context>(1));

  asio::io_context& mainLoop = *loops.loops[0];
  // Lives until the process ends, as the accepts in flight do.
  auto& acceptor = *new Acceptor(mainLoop);
  std::error_code error;
  acceptor.assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.handle, error);
  if (error) {
    net::closeSocket(listener.handle);
    // Asio ties the socket to the loop's I/O completion port.
    return net::listenFailureText(listener.port, "CreateIoCompletionPort", error.value());
  }

  for (unsigned i = 1; i < count; ++i) {
    asio::io_context* loop = loops.loops[i].get();
    std::thread([loop] {
      auto work = asio::make_work_guard(*loop);
      loop->run();
    }).detach();
  }

  auto& listening = *new Listening{acceptor, listener.ipv6, loops, router_,
                                   net::listenName(listener), {}, {}};
  auto work = asio::make_work_guard(mainLoop);
  for (unsigned i = 0; i < acceptsInFlight; ++i) acceptLoop(listening);
  os::reportServing();
  mainLoop.run();
  if (listening.failure.empty()) return acceptFailureText(listening.name, "serving stopped");
  return listening.failure;
}

}  // namespace kestrin::http
