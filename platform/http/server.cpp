#include "platform/http/server.hpp"

#include <algorithm>
#include <array>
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

#include "platform/http/detached_task.hpp"
#include "platform/http/http_connection.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/system_error_text.hpp"

namespace kestrin::http {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr auto lingerTime = 500ms;
constexpr auto firstAcceptBackoff = 5ms;
constexpr auto maxAcceptBackoff = 1000ms;
// Shortages closer together than this are one episode, reported by one log line.
constexpr auto shortageEpisodeGap = 5000ms;
constexpr std::string_view semicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
    "stripped when parsed; see https://url.spec.whatwg.org/#application/x-www-form-urlencoded";

// Read and write space shared by every connection of one event loop. A connection uses it only
// between two suspensions, and leaves the output empty before it suspends, so an idle
// connection holds no buffer of its own.
struct ThreadBuffers {
  std::array<char, 16384> input;
  std::string output;
};

ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

auto readable(Socket& socket) {
  return asyncOperation([&socket](auto handler) { socket.async_wait(Socket::wait_read, std::move(handler)); });
}

auto writeAll(Socket& socket, const std::string& bytes) {
  return asyncOperation([&socket, &bytes](auto handler) { asio::async_write(socket, asio::buffer(bytes), std::move(handler)); });
}

auto sleepFor(Timer& timer, std::chrono::milliseconds duration) {
  timer.expires_after(duration);
  return asyncOperation([&timer](auto handler) { timer.async_wait(std::move(handler)); });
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

// Sends out, or as much as the socket takes at once; what is left moves to pending.
// Returns false when the connection has failed.
bool sendNow(Socket& socket, std::string& out, std::string& pending) {
  std::error_code error;
  std::size_t written = out.empty() ? 0 : socket.write_some(asio::buffer(out), error);
  if (error && !wouldBlock(error)) {
    out.clear();
    return false;
  }
  if (written < out.size()) pending.assign(out, written);
  out.clear();
  return true;
}

void logSemicolonWarnings(unsigned count) {
  for (unsigned i = 0; i < count; ++i) os::logLine(semicolonWarning);
}

// Reads and drops what the peer has already sent; false once it has ended its side or failed.
bool discardAvailableInput(Socket& socket) {
  std::error_code error;
  for (int reads = 0; reads < 4; ++reads) {
    std::size_t size = socket.read_some(asio::buffer(threadBuffers().input), error);
    if (wouldBlock(error)) return true;
    if (error || size == 0) return false;
  }
  return true;
}

// Closing with unread input would send a reset, which can destroy an answer the peer has not
// read yet: drop what already arrived first.
void closeGracefully(Socket& socket) {
  std::error_code error;
  discardAvailableInput(socket);
  socket.close(error);
}

DetachedTask serveConnection(Socket socket, const Router& router) {
  if constexpr (!net::acceptedSocketsInheritOptions) net::configureAcceptedSocket(socket.native_handle());
  std::error_code error;
  socket.non_blocking(true, error);
  HttpConnection connection(router);
  std::string pending;  // output the socket did not take at once
  std::string held;     // input left unprocessed while that output waits

  // A new connection's request has usually arrived by the time it is accepted: read at once.
  bool waitFirst = false;
  for (;;) {
    // Between requests, wait first and read after: in request-response traffic a read before
    // the wait would fail.
    if (waitFirst && co_await readable(socket)) co_return;
    waitFirst = true;
    std::size_t size = socket.read_some(asio::buffer(threadBuffers().input), error);
    if (wouldBlock(error)) continue;
    // A read that did not fill the buffer emptied the socket's receive queue.
    const bool drained = !error && size < threadBuffers().input.size();
    if (error == asio::error::eof) {
      connection.onEndOfInput(threadBuffers().output);
      if (sendNow(socket, threadBuffers().output, pending) && !pending.empty()) co_await writeAll(socket, pending);
      closeGracefully(socket);
      co_return;
    }
    if (error) co_return;

    const char* data = threadBuffers().input.data();
    HttpConnection::Next next = HttpConnection::Next::Read;
    for (;;) {
      HttpConnection::Step step = connection.onInput(data, size, threadBuffers().output);
      data += step.consumed;
      size -= step.consumed;
      next = step.next;
      if (next != HttpConnection::Next::Read || size == 0) break;
      // Output reached its threshold with input left: send it before going on.
      if (!sendNow(socket, threadBuffers().output, pending)) co_return;
      if (!pending.empty()) {
        if (data != held.data()) {
          held.assign(data, size);
        } else {
          held.erase(0, held.size() - size);
        }
        data = held.data();
        if (co_await writeAll(socket, pending)) co_return;
        std::string().swap(pending);
      }
    }
    std::string().swap(held);

    if (!sendNow(socket, threadBuffers().output, pending)) co_return;
    if (!pending.empty()) {
      if (co_await writeAll(socket, pending)) co_return;
      std::string().swap(pending);
    }
    logSemicolonWarnings(connection.takeSemicolonWarnings());

    if (next == HttpConnection::Next::Close) {
      if (drained && size == 0) {
        socket.close(error);
      } else {
        closeGracefully(socket);
      }
      co_return;
    }
    if (next == HttpConnection::Next::CloseAfterLinger) {
      // More input is likely on its way: end the sending side and hold the connection until
      // the peer ends its side, at most lingerTime, so that the answer is read before any reset.
      socket.shutdown(Socket::shutdown_send, error);
      Timer timer(socket.get_executor());
      const auto deadline = std::chrono::steady_clock::now() + lingerTime;
      do {
        timer.expires_at(deadline);
      } while (co_await ReadableOrTimeout{socket, timer} && discardAvailableInput(socket));
      socket.close(error);
      co_return;
    }
    if (connection.betweenRequests()) connection.releaseMemory();
  }
}

bool isPeerReset(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
#if !defined(_WIN32)
         error.value() == EPROTO || error.value() == ENETDOWN || error.value() == ENOPROTOOPT ||
         error.value() == EHOSTDOWN || error.value() == ENONET || error.value() == EHOSTUNREACH ||
         error.value() == EOPNOTSUPP || error.value() == ENETUNREACH ||
#endif
         error == asio::error::interrupted || wouldBlock(error);
}

// Out of descriptors or memory: a flood of connections must not end the daemon.
bool isResourceShortage(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory
#if !defined(_WIN32)
         || error.value() == ENFILE
#endif
      ;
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
                        std::string& failure) {
  std::chrono::milliseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> lastShortage;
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
      backoff = 0ms;
      asio::post(loop, [socket = std::move(*accepted), &router]() mutable { serveConnection(std::move(socket), router); });
      continue;
    }
    if (isPeerReset(error)) continue;
    std::string text = "accept tcp " + listenName + ": accept: " + os::systemErrorText(error.value());
    if (!isResourceShortage(error)) {
      failure = std::move(text);
      acceptor.get_executor().context().stop();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool episodeStart = !lastShortage || now - *lastShortage > shortageEpisodeGap;
    lastShortage = now;
    backoff = backoff == 0ms ? firstAcceptBackoff : std::min(backoff * 2, maxAcceptBackoff);
    if (episodeStart) os::logLine("http: Accept error: " + text + "; retrying in " + std::to_string(backoff.count()) + "ms");
    co_await sleepFor(timer, backoff);
  }
}

}  // namespace

Server::Server(std::string address, const Router& handler) : address_(std::move(address)), handler_(handler) {}

std::string Server::listenAndServe() {
  os::raiseOpenFilesLimit();
  net::ListenerResult listener = net::openListener(address_);
  if (!listener.ok) return listener.errorText;
  const std::string port = std::to_string(listener.port);
  if constexpr (net::acceptedSocketsInheritOptions) net::configureAcceptedSocket(listener.handle);

  EventLoops loops;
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

  // The other loops run until the process ends; main's thread runs the first one and the accepting.
  for (unsigned i = 1; i < count; ++i) {
    asio::io_context* loop = loops.loops[i].get();
    std::thread([loop] {
      auto work = asio::make_work_guard(*loop);
      loop->run();
    }).detach();
  }

  std::string failure;
  const std::string listenName = (listener.ipv6 ? "[::]:" : "0.0.0.0:") + port;
  auto work = asio::make_work_guard(mainLoop);
  acceptLoop(acceptor, loops, handler_, listenName, failure);
  mainLoop.run();
  if (failure.empty()) failure = "accept tcp " + listenName + ": accept: serving stopped";
  return failure;
}

}  // namespace kestrin::http
