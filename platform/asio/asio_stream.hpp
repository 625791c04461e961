#pragma once
// A connected TCP socket driven by an Asio io_context, for one coroutine at a time: the stream
// of the Asio server (Windows, and Linux when built with KESTRIN_SERVER=asio).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <coroutine>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "platform/asio/async_operation.hpp"
#include "platform/net/open_sockets.hpp"
#include "platform/server/connection_stream.hpp"
#include "platform/server/io_result.hpp"

namespace kestrin::net {

using AsioExecutor = asio::io_context::executor_type;
using AsioSocket = asio::basic_stream_socket<asio::ip::tcp, AsioExecutor>;
using AsioAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, AsioExecutor>;
using AsioTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, AsioExecutor>;

// Resumes once the socket is readable or the timer has expired, whichever comes first; the other
// wait is cancelled and has completed too by the time the coroutine resumes.
struct ReadableOrTimeout {
  AsioSocket& socket;
  AsioTimer& timer;
  int waiting = 2;
  bool readable = false;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    socket.async_wait(AsioSocket::wait_read, [this, coroutine](const std::error_code& error) {
      readable = !error;
      timer.cancel();
      if (--waiting == 0) coroutine.resume();
    });
    try {
      timer.async_wait([this, coroutine](const std::error_code&) {
        std::error_code ignored;
        socket.cancel(ignored);
        if (--waiting == 0) coroutine.resume();
      });
    } catch (const std::bad_alloc&) {
      // Without its deadline the wait could last for ever: the read wait, cancelled, resumes the
      // coroutine alone, unready. (Throwing instead would free the frame that wait refers to.)
      waiting = 1;
      std::error_code ignored;
      socket.cancel(ignored);
    }
  }
  bool await_resume() const noexcept { return readable; }
};

class AsioStream {
 public:
  // The socket is set up already, in non-blocking mode.
  explicit AsioStream(AsioSocket socket) : socket_(std::move(socket)), tracked_(socket_.native_handle()) {}

  IoResult read(char* data, std::size_t capacity) {
    capacity = std::min(capacity, maxIoSize);
    std::error_code error;
    std::size_t size = 0;
    do {
      size = socket_.read_some(asio::buffer(data, capacity), error);
    } while (error == asio::error::interrupted);
    // A read that did not fill the buffer emptied the receive queue: wait before the next.
    knownReadable_ = !error && size == capacity;
    if (wouldBlock(error)) return {0, IoStatus::WouldBlock};
    if (error == asio::error::eof) return {0, IoStatus::EndOfInput};
    if (error) return {0, IoStatus::Failed};
    return {static_cast<std::uint32_t>(size), IoStatus::Done};
  }

  // Sends at once what the socket takes, never waiting for room; ready without suspending.
  // bytes is left as it was.
  auto sendNow(std::string& bytes) {
    struct SentNow {
      IoResult result;
      bool await_ready() const noexcept { return true; }
      void await_suspend(std::coroutine_handle<>) const noexcept {}
      IoResult await_resume() const noexcept { return result; }
    };
    std::error_code error;
    std::size_t put = 0;
    do {
      put = socket_.write_some(asio::buffer(bytes.data(), std::min(bytes.size(), maxIoSize)), error);
    } while (error == asio::error::interrupted);
    if (wouldBlock(error)) return SentNow{{0, IoStatus::WouldBlock}};
    if (error) return SentNow{{0, IoStatus::Failed}};
    return SentNow{{static_cast<std::uint32_t>(put), IoStatus::Done}};
  }

  // Ready at once while the last read filled its buffer (a new connection counts as that).
  auto readable() { return ReadableUnlessKnown{*this}; }

  // The timer is made on the first timed wait, and kept for the ones after it. Only a closing
  // connection waits with a deadline, so an idle one holds a pointer, not a timer.
  auto readableBefore(std::chrono::steady_clock::time_point deadline) {
    if (!timer_) timer_ = std::make_unique<AsioTimer>(socket_.get_executor());
    timer_->expires_at(deadline);
    return ReadableOrTimeout{socket_, *timer_};
  }

  // Sends all of bytes, waiting for room as often as needed; bytes is left empty.
  auto sendAll(std::string& bytes) {
    return succeeds([this, &bytes](auto handler) {
      asio::async_write(socket_, asio::buffer(bytes),
                        [&bytes, handler = std::move(handler)](const std::error_code& error, std::size_t) mutable {
                          bytes.clear();
                          handler(error);
                        });
    });
  }

  void shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(AsioSocket::shutdown_send, ignored);
  }

  void close() {
    tracked_.release();
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  static bool wouldBlock(const std::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
  }

  struct ReadableUnlessKnown {
    AsioStream& stream;
    std::error_code error{};

    bool await_ready() const noexcept { return stream.knownReadable_; }
    void await_suspend(std::coroutine_handle<> coroutine) {
      stream.socket_.async_wait(AsioSocket::wait_read, [this, coroutine](const std::error_code& result) {
        error = result;
        coroutine.resume();
      });
    }
    bool await_resume() const noexcept { return !error; }
  };

  AsioSocket socket_;
  // After socket_, so that it is released before the socket closes.
  TrackedSocket tracked_;
  std::unique_ptr<AsioTimer> timer_;
  bool knownReadable_ = true;
};
static_assert(ConnectionStream<AsioStream>);

}  // namespace kestrin::net
