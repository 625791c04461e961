#include "platform/http/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/http/http_connection.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/system_error_text.hpp"

namespace kestrin::http {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto lingerTime = 500ms;
constexpr auto firstAcceptBackoff = 5ms;
constexpr auto maxAcceptBackoff = 1000ms;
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

auto onError(std::error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// Sends out, or as much as the socket takes at once; what is left moves to pending.
// Returns false when the connection has failed.
bool sendNow(tcp::socket& socket, std::string& out, std::string& pending) {
  std::error_code error;
  std::size_t written = out.empty() ? 0 : socket.write_some(asio::buffer(out), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    out.clear();
    return false;
  }
  if (written < out.size()) pending.assign(out, written);
  out.clear();
  return true;
}

// Sends everything produced so far; suspends only when the socket is full.
asio::awaitable<bool> flush(tcp::socket& socket, std::string& pending) {
  if (!sendNow(socket, threadBuffers().output, pending)) co_return false;
  if (pending.empty()) co_return true;
  std::error_code error;
  co_await asio::async_write(socket, asio::buffer(pending), onError(error));
  std::string().swap(pending);
  co_return !error;
}

void logSemicolonWarnings(unsigned count) {
  for (unsigned i = 0; i < count; ++i) os::logLine(semicolonWarning);
}

// Reads and drops what the peer has already sent; false once it has ended its side or failed.
bool discardAvailableInput(tcp::socket& socket) {
  std::error_code error;
  for (int reads = 0; reads < 4; ++reads) {
    std::size_t size = socket.read_some(asio::buffer(threadBuffers().input), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error || size == 0) return false;
  }
  return true;
}

// Closing with unread input would send a reset, which can destroy an answer the peer has not
// read yet: end the sending side first and drop what already arrived.
void closeGracefully(tcp::socket& socket) {
  std::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  discardAvailableInput(socket);
  socket.close(error);
}

// After a refusal or with a body left unread, more input is likely on its way: the sending
// side is ended and the connection held until the peer ends its side, at most lingerTime.
asio::awaitable<void> closeAfterLinger(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  const auto deadline = std::chrono::steady_clock::now() + lingerTime;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    timer.expires_at(deadline);
    std::error_code readError, timerError;
    auto first = co_await (socket.async_wait(tcp::socket::wait_read, onError(readError)) ||
                           timer.async_wait(onError(timerError)));
    if (first.index() == 1 || readError || !discardAvailableInput(socket)) break;
  }
  socket.close(error);
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  net::configureAcceptedSocket(socket.native_handle());
  std::error_code error;
  socket.non_blocking(true, error);
  HttpConnection connection(router);
  std::string pending;  // output the socket did not take at once
  std::string held;     // input left unprocessed while that output waits

  for (;;) {
    // Wait first and read after: in request-response traffic a read before the wait would fail.
    co_await socket.async_wait(tcp::socket::wait_read, onError(error));
    if (error) co_return;
    ThreadBuffers& buffers = threadBuffers();
    std::size_t size = socket.read_some(asio::buffer(buffers.input), error);
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error == asio::error::eof) {
      connection.onEndOfInput(buffers.output);
      co_await flush(socket, pending);
      closeGracefully(socket);
      co_return;
    }
    if (error) co_return;

    const char* data = buffers.input.data();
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
        if (!co_await flush(socket, pending)) co_return;
      }
    }
    std::string().swap(held);

    if (!co_await flush(socket, pending)) co_return;
    logSemicolonWarnings(connection.takeSemicolonWarnings());
    if (next == HttpConnection::Next::Close) {
      closeGracefully(socket);
      co_return;
    }
    if (next == HttpConnection::Next::CloseAfterLinger) {
      co_await closeAfterLinger(socket);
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
         error == asio::error::interrupted || error == asio::error::would_block || error == asio::error::try_again;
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

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, EventLoops& loops, const Router& router,
                                 std::string listenName, std::string& failure) {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    std::error_code error;
    asio::io_context& loop = loops.pick();
    tcp::socket socket = co_await acceptor.async_accept(loop, onError(error));
    if (!error) {
      backoff = 0ms;
      asio::co_spawn(loop, serveConnection(std::move(socket), router), asio::detached);
      continue;
    }
    std::string text = "accept tcp " + listenName + ": accept: " + os::systemErrorText(error.value());
    if (isPeerReset(error)) continue;
    if (!isResourceShortage(error)) {
      failure = std::move(text);
      co_return;
    }
    const bool episodeStart = backoff == 0ms;
    backoff = episodeStart ? firstAcceptBackoff : std::min(backoff * 2, maxAcceptBackoff);
    if (episodeStart) os::logLine("http: Accept error: " + text + "; retrying in " + std::to_string(backoff.count()) + "ms");
    timer.expires_after(backoff);
    co_await timer.async_wait(onError(error));
  }
}

}  // namespace

Server::Server(std::string address, const Router& handler) : address_(std::move(address)), handler_(handler) {}

std::string Server::listenAndServe() {
  os::raiseOpenFilesLimit();
  net::ListenerResult listener = net::openListener(address_);
  if (!listener.ok) return listener.errorText;
  const std::string port = std::to_string(listener.port);

  EventLoops loops;
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops.loops.push_back(std::make_unique<asio::io_context>(1));

  asio::io_context& mainLoop = *loops.loops[0];
  tcp::acceptor acceptor(mainLoop);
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
  asio::co_spawn(mainLoop, acceptLoop(acceptor, loops, handler_, listenName, failure),
                 [&mainLoop](std::exception_ptr) { mainLoop.stop(); });
  mainLoop.run();
  if (failure.empty()) failure = "accept tcp " + listenName + ": accept: serving stopped";
  return failure;
}

}  // namespace kestrin::http
