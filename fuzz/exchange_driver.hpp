#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_budget.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/http/http_exchange.hpp"
#include "platform/http/router.hpp"

namespace kestrin::fuzz {

inline constexpr std::string_view handlerBody = "0123456789abcdef0123456789abcdef";

inline void writeHexBody(http::ResponseWriter& response, const http::Request&) { response.write(handlerBody); }

// The daemon's routing: one pattern covering every path, its handler writing 32 hex bytes.
inline const http::Router& exchangeRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.handleFunc("/", writeHexBody);
    return r;
  }();
  return router;
}

struct ExchangeOutcome {
  std::string sent;          // everything the connection produced, in order
  std::size_t fedBytes = 0;  // input taken before the exchange asked to close
  bool closedByServer = false;
};

// Drives one connection the way the server loop does: pieces of input as reads, output sent
// whenever onInput pauses for it, no more input once the exchange asks to close, and the end of
// input after the last piece.
inline ExchangeOutcome runExchange(std::string_view input, const std::vector<std::size_t>& pieces) {
  http::HttpExchange connection(exchangeRouter(), fuzzMemoryBudget(), http::HttpExchange::ThreadSpare::Kept);
  ExchangeOutcome outcome;
  std::string out;
  std::size_t offset = 0;
  for (std::size_t length : pieces) {
    const char* data = input.data() + offset;
    std::size_t size = length;
    offset += length;
    for (;;) {
      http::HttpExchange::Step step = connection.onInput(data, size, out);
      FUZZ_CHECK(step.consumed <= size);
      data += step.consumed;
      size -= step.consumed;
      outcome.fedBytes += step.consumed;
      if (step.next != http::HttpExchange::Next::Read) {
        outcome.sent += out;
        outcome.closedByServer = true;
        return outcome;
      }
      if (size == 0) break;
      // A pause with input left is only allowed for output that must go out first.
      FUZZ_CHECK(out.size() >= http::HttpExchange::flushThreshold);
      outcome.sent += out;
      out.clear();
    }
    outcome.sent += out;
    out.clear();
    if (connection.betweenRequests()) connection.releaseMemory();
  }
  FUZZ_CHECK(connection.onEndOfInput(out) == http::HttpExchange::Next::Close);
  outcome.sent += out;
  return outcome;
}

// The Date value changes from second to second; everything else must be the same every time.
inline std::string maskDates(std::string text) {
  constexpr std::string_view key = "\r\nDate: ";
  constexpr std::size_t dateLength = 29;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t value = at + key.size();
    FUZZ_CHECK(value + dateLength + 2 <= text.size());
    FUZZ_CHECK(text.compare(value + dateLength, 2, "\r\n") == 0);
    FUZZ_CHECK(text.compare(value + dateLength - 4, 4, " GMT") == 0);
    text.replace(value, dateLength, dateLength, '#');
  }
  return text;
}

// Walks the answers one by one: each a known status line, header lines of "name: value", an
// empty line and a body that fits its framing. A 200 with a body carries the handler's bytes.
inline void checkAnswers(std::string_view sent) {
  constexpr std::string_view statuses[] = {"200 OK", "301 Moved Permanently", "400 Bad Request",
                                           "404 Not Found", "417 Expectation Failed",
                                           "431 Request Header Fields Too Large", "501 Not Implemented",
                                           "505 HTTP Version Not Supported"};
  std::size_t at = 0;
  while (at < sent.size()) {
    std::string_view rest = sent.substr(at);
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "));
    std::size_t headEnd = rest.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string_view::npos);
    std::string_view head = rest.substr(0, headEnd + 2);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(9, lineEnd - 9);
    bool known = false;
    for (std::string_view status : statuses) known = known || statusLine.starts_with(status);
    FUZZ_CHECK(known);

    bool haveLength = false;
    std::size_t length = 0;
    for (std::size_t line = lineEnd + 2; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      std::string_view field = head.substr(line, end - line);
      std::size_t colon = field.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      if (field.substr(0, colon) == "Content-Length") {
        FUZZ_CHECK(!haveLength);
        haveLength = true;
        for (char c : field.substr(colon + 2)) {
          FUZZ_CHECK(c >= '0' && c <= '9');
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
      }
      line = end + 2;
    }

    std::size_t bodyStart = headEnd + 4;
    auto nextAnswerAt = [&](std::size_t offset) {
      return offset == rest.size() || rest.substr(offset).starts_with("HTTP/1.");
    };
    std::size_t bodyLength;
    if (haveLength && bodyStart + length <= rest.size() && nextAnswerAt(bodyStart + length)) {
      bodyLength = length;
    } else if (nextAnswerAt(bodyStart)) {
      bodyLength = 0;  // a HEAD answer
    } else {
      FUZZ_CHECK(!haveLength);  // a length that does not fit is a framing fault
      std::size_t next = rest.find("HTTP/1.", bodyStart);
      bodyLength = (next == std::string_view::npos ? rest.size() : next) - bodyStart;
    }
    if (statusLine == "200 OK" && bodyLength > 0) FUZZ_CHECK(rest.substr(bodyStart, bodyLength) == handlerBody);
    at += bodyStart + bodyLength;
  }
}

}  // namespace kestrin::fuzz
