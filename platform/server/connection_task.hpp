#pragma once
// The life of one connection, over any non-blocking stream socket with readiness waits; the
// server of each system supplies the stream.
#include <array>
#include <chrono>
#include <new>
#include <string>

#include "platform/http/http_exchange.hpp"
#include "platform/http/memory_budget.hpp"
#include "platform/http/request_error.hpp"
#include "platform/server/connection_output.hpp"
#include "platform/server/connection_stream.hpp"
#include "platform/server/detached_task.hpp"
#include "platform/server/io_result.hpp"

namespace kestrin::server {

// How long a connection closed with input still arriving is held open for the peer to read its
// answer before the close.
inline constexpr std::chrono::milliseconds lingerTime{500};

// The thread's output space keeps up to this much between answers.
inline constexpr std::size_t outputSpaceKept = 256 * 1024;

// Read and write space shared by every connection of one thread. A connection uses it only
// between two suspensions, and leaves the output empty before it suspends, so an idle
// connection holds no buffer of its own.
struct ThreadBuffers {
  std::array<char, 16384> input;
  std::string output;
};
ThreadBuffers& threadBuffers();

// Logs one warning line per query with a semicolon.
void logSemicolonWarnings(unsigned count);

template <net::ConnectionStream Stream>
class ConnectionTask {
 public:
  // budget: what the connection's request state and waiting output charge; spare: Kept only for
  // a budget that outlives the thread (see HttpExchange).
  static DetachedTask serve(Stream stream, const http::Router& router, http::MemoryBudget& budget,
                            http::HttpExchange::ThreadSpare spare) {
    http::HttpExchange exchange(router, budget, spare);
    // What the socket did not take at once, and the input held back while it waits.
    ConnectionOutput unsent(budget);
    ThreadBuffers& buffers = threadBuffers();
    auto& input = buffers.input;
    std::string& output = buffers.output;

    // An allocation that fails ends this connection alone: what it holds goes with its frame,
    // and the answers it was building leave the thread's output, which the next connection uses.
    try {
      for (;;) {
        // Waits only when the stream does not already know it is readable: a new connection's
        // request has usually arrived by the time it is accepted.
        if (!co_await stream.readable()) co_return;
        const net::IoResult got = stream.read(input.data(), input.size());
        if (got.status == net::IoStatus::WouldBlock) continue;
        if (got.status == net::IoStatus::Failed) co_return;
        const bool ended = got.status == net::IoStatus::EndOfInput;
        // A read that did not fill the buffer emptied the socket's receive queue.
        const bool drained = got.size < input.size();

        const char* data = input.data();
        std::size_t size = ended ? 0 : got.size;
        http::HttpExchange::Next next = http::HttpExchange::Next::Read;
        if (ended) next = exchange.onEndOfInput(output);
        bool alive = true;
        for (;;) {
          if (size > 0) {
            http::HttpExchange::Step step = exchange.onInput(data, size, output);
            data += step.consumed;
            size -= step.consumed;
            next = step.next;
          }
          // With input left, output reached its threshold: it is sent before the rest is read,
          // and the rest is held meanwhile. Otherwise what is held goes back before sending.
          bool inputLeft = next == http::HttpExchange::Next::Read && size > 0;
          if (!inputLeft) unsent.releaseInput();
          // Send now; what the socket does not take at once is waited for here, and only here.
          if (!output.empty()) {
            if (!unsent.reserve(output.size(), inputLeft ? size : 0)) {
              refuseOverBudget(output, unsent);
              inputLeft = false;
              size = 0;
              next = http::HttpExchange::Next::CloseAfterLinger;
            }
            const net::IoResult put = co_await stream.sendNow(output);
            if (!keepUnsent(put, output, unsent)) {
              alive = false;
              break;
            }
          }
          if (unsent.waiting()) {
            if (inputLeft) data = unsent.holdInput(data, size);
            if (!co_await stream.sendAll(unsent.pending())) {
              alive = false;
              break;
            }
            unsent.sent();
          }
          if (!inputLeft) break;
        }
        if (ended) {
          closeGracefully(stream);
          co_return;
        }
        if (!alive) co_return;
        logSemicolonWarnings(exchange.takeSemicolonWarnings());

        if (next == http::HttpExchange::Next::Close) {
          if (drained && size == 0) {
            stream.close();
          } else {
            closeGracefully(stream);
          }
          co_return;
        }
        if (next == http::HttpExchange::Next::CloseAfterLinger) {
          // More input is likely on its way: end the sending side and hold the connection until
          // the peer ends its side, at most lingerTime, so that the answer is read before any reset.
          stream.shutdownSend();
          const auto deadline = std::chrono::steady_clock::now() + lingerTime;
          // The deadline is checked before every wait and every read: a peer that sends without
          // pause would otherwise win each race between its data and the timer, for ever. (Each
          // co_await is a statement of its own: g++ makes the awaitable of one inside && or ?:
          // even where the expression never reaches it.)
          while (std::chrono::steady_clock::now() < deadline) {
            const bool readable = co_await stream.readableBefore(deadline);
            if (!readable || !discardInputBefore(stream, deadline)) break;
          }
          stream.close();
          co_return;
        }
        if (exchange.betweenRequests()) exchange.releaseMemory();
      }
    } catch (const std::bad_alloc&) {
      output.clear();
    }
  }

 private:
  // After out was sent as far as the socket took it at once (put): what is left moves to
  // unsent, and out is emptied for the next connection. Returns false when the connection has
  // failed.
  static bool keepUnsent(net::IoResult put, std::string& out, ConnectionOutput& unsent) {
    const bool alive = unsent.keepUnsent(put, out);
    out.clear();
    // The thread's output space outgrows ordinary answers only for a long redirect: give it back.
    if (out.capacity() > outputSpaceKept) std::string().swap(out);
    return alive;
  }

  // What may wait of output (its answers, and the input held beside them) is more than the budget
  // can hold: none of it is sent. The connection gets the answer of a head over the budget
  // instead, and closes. That answer is small and fixed, within what a connection holds without
  // charge, so it cannot be refused in turn.
  static void refuseOverBudget(std::string& output, ConnectionOutput& unsent) {
    unsent.releaseInput();
    output.assign(http::errorResponse(http::RequestError::HeaderBlockTooLarge));
  }

  // Reads and drops what the peer has already sent, a few buffers at most; false once it has
  // ended its side or failed, or once `deadline` has passed.
  static bool discardInputBefore(Stream& stream, std::chrono::steady_clock::time_point deadline) {
    auto& input = threadBuffers().input;
    for (int reads = 0; reads < 4; ++reads) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const net::IoResult got = stream.read(input.data(), input.size());
      if (got.status == net::IoStatus::WouldBlock) return true;
      if (got.status != net::IoStatus::Done) return false;
    }
    return true;
  }

  // Closing with unread input would send a reset, which can destroy an answer the peer has not
  // read yet: drop what already arrived first.
  static void closeGracefully(Stream& stream) {
    discardInputBefore(stream, std::chrono::steady_clock::time_point::max());
    stream.close();
  }
};

}  // namespace kestrin::server
