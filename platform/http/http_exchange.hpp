#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/chunked_body.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/router.hpp"

namespace kestrin::http {

// The HTTP/1.x exchange on one connection, without any I/O: it is fed the bytes the peer sent
// and appends the answers to an output buffer, telling the caller when to read on and when to
// close. Requests that arrive one behind the other are answered in order.
class HttpExchange {
 public:
  // Bodies the handler left unread are read and dropped below these sizes; at or above them the
  // connection is closed after the answer instead. A request whose answer ends the connection
  // anyway leaves its body unread, whatever its size.
  static constexpr std::uint64_t drainLimit = 262144;
  // A chunked body is read and dropped while its data stays within this many bytes.
  static constexpr std::uint64_t chunkedDrainLimit = drainLimit + 1;
  static constexpr std::uint64_t optionsBodyLimit = 4096;
  // Once this much output is waiting, input processing pauses so that it can be sent.
  static constexpr std::size_t flushThreshold = 64 * 1024;

  enum class Next : std::uint8_t {
    Read,              // send what was produced, then wait for more input
    Close,             // send what was produced, then close
    CloseAfterLinger,  // send, end the sending side, let the peer read for a moment, then close:
                       // more input is likely on its way (a body, the rest of a refused request)
  };
  struct Step {
    std::size_t consumed;
    Next next;
  };

  // Whether what a request needs is kept, once this exchange gives it up, as its thread's spare
  // for the thread's next exchange on the same budget. A kept spare charges its budget until the
  // thread ends: only a budget that outlives every thread serving with it (the process's) may.
  enum class ThreadSpare : std::uint8_t { Unused, Kept };

  // What the request heads hold is charged to budget.
  explicit HttpExchange(const Router& router, MemoryBudget& budget, ThreadSpare spare = ThreadSpare::Unused);

  // On Read with consumed < size, output reached flushThreshold: send it, then call again with the rest.
  Step onInput(const char* data, std::size_t size, std::string& out);
  // The peer ended its sending side.
  Next onEndOfInput(std::string& out);

  // Warnings about semicolons in queries since the last call, to be logged once the answers are sent.
  unsigned takeSemicolonWarnings() noexcept;

  // No part of a request is held, so buffers can be released while the connection waits.
  bool betweenRequests() const noexcept {
    return phase_ == Phase::Head && (request_ == nullptr || !request_->parser.started());
  }
  // Gives up what only a request under way needs, for a connection about to sit idle.
  void releaseMemory() noexcept;
  std::size_t chargedMemory() const noexcept { return request_ ? request_->parser.chargedMemory() : 0; }

  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

 private:
  enum class Phase : std::uint8_t { Head, SkipBody, ReadChunkedBody, Closed };

  Next beginRequest(std::string& out);
  // Builds and appends the answer to the request just read (an unmet expectation's 417, OPTIONS *'s
  // own answer or the router's): every answer but a refusal goes out here. Returns whether to close.
  // bodyTooLarge: the body the answer leaves unread is too large to read past, so it closes.
  bool respond(std::string& out, bool bodyTooLarge);
  // The connection ends after this request's answer, whatever its body holds.
  bool endsAfterAnswer() const noexcept;
  Next closeAfterAnswer(bool bodyUnread) noexcept;
  Next refuse(RequestError error, std::string& out);
  void nextRequest() noexcept;
  bool optionsStar() const noexcept;
  bool contentLengthTooLarge() const noexcept;

  // What only a request under way needs: the parser with the head it holds, and the body reader.
  // An idle connection holds none (ten thousand idle connections would otherwise hold ten
  // thousand parsers); it is made, or taken from the thread's spare, when input arrives.
  struct RequestState {
    explicit RequestState(MemoryBudget& budget) : parser(budget) {}
    RequestParser parser;
    ChunkedBodyReader chunked;
    std::uint64_t bodyLeft = 0;
  };
  RequestState& request();
  RequestParser& parser() noexcept { return request_->parser; }
  const RequestParser& parser() const noexcept { return request_->parser; }
  static std::unique_ptr<RequestState>& threadSpare() noexcept;

  const Router& router_;
  MemoryBudget& budget_;
  const bool keepsSpare_;
  std::unique_ptr<RequestState> request_;
  Phase phase_ = Phase::Head;
  bool afterPost_ = false;  // line breaks may come before the next request line
  unsigned semicolonWarnings_ = 0;
};

}  // namespace kestrin::http
