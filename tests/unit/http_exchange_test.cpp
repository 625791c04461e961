#include "platform/http/http_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/server/process_memory_budget.hpp"
#include "fixed_body_router.hpp"
#include "masked_dates.hpp"

namespace kestrin::http {
namespace {

using namespace std::string_literals;
using Next = HttpExchange::Next;
// As the server makes its exchanges: on the process's budget, keeping the thread's spare state.
constexpr auto keptSpare = HttpExchange::ThreadSpare::Kept;

constexpr std::string_view body = test_support::fixedBody;

using test_support::maskDates;

struct Exchange {
  std::string output;
  Next next = Next::Read;
  bool endedInput = false;
};

// Feeds the input in pieces cut at the given offsets, as a server loop would, optionally ending
// the input afterwards.
Exchange run(const std::string& input, std::vector<std::size_t> cuts, bool endInput) {
  HttpExchange connection(test_support::fixedBodyRouter(), processMemoryBudget(), keptSpare);
  Exchange result;
  cuts.push_back(input.size());
  std::size_t start = 0;
  for (std::size_t end : cuts) {
    if (end < start) continue;
    std::size_t at = start;
    while (at < end) {
      HttpExchange::Step step = connection.onInput(input.data() + at, end - at, result.output);
      at += step.consumed;
      result.next = step.next;
      if (step.next != Next::Read) return result;
    }
    start = end;
  }
  if (endInput) {
    result.next = connection.onEndOfInput(result.output);
    result.endedInput = true;
  }
  return result;
}

const std::string ok11 = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 32\r\nContent-Type: text/plain; charset=utf-8\r\n";
const std::string ok10 = "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 32\r\nContent-Type: text/plain; charset=utf-8\r\n";
const std::string okBody = "\r\n" + std::string(body);
const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

const std::string closing = "Connection: close\r\n";
const std::string expectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
const std::string starRefused =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n";

std::string oneByteChunks(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += "1\r\n{\r\n";
  return body + "0\r\n\r\n";
}

// A chunk of one byte whose size line, padded by an extension, is exactly length bytes, CRLF included.
std::string oneByteChunkWithSizeLine(std::size_t length) {
  return "1;x=" + std::string(length - 6, 'v') + "\r\n{\r\n";
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
  Next next;
  bool endInput = false;
};

std::vector<Case> cases() {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunkedPost = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t lineLimit = ChunkedBodyReader::sizeLineLimit;
  return {
      {"get", get, ok11 + okBody, Next::Read},
      {"head", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", ok11 + "\r\n", Next::Read},
      {"pipelined in order", get + "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n" + get,
       ok11 + okBody + ok11 + "\r\n" + ok11 + okBody, Next::Read},
      {"http10 closes", "GET / HTTP/1.0\r\n\r\n", ok10 + okBody, Next::Close},
      {"http10 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       ok10 + "Connection: keep-alive\r\n" + okBody, Next::Read},
      {"http11 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n",
       ok11 + "Connection: close\r\n" + okBody, Next::Close},
      {"small body drained", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n{x:1}" + get,
       ok11 + okBody + ok11 + okBody, Next::Read},
      {"line breaks after post", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\n\r\n" + get,
       ok11 + okBody + ok11 + okBody, Next::Read},
      {"too many line breaks after post", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n\r\n\r\n\r\n" + get,
       ok11 + okBody + badRequest, Next::CloseAfterLinger},
      {"large body closes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n",
       ok11 + "Connection: close\r\n" + okBody, Next::CloseAfterLinger},
      {"http11 close with large body", "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 262144\r\n\r\n",
       ok11 + closing + okBody, Next::CloseAfterLinger},
      // HTTP/1.0 closes anyway: a large body adds no Connection header, except where keep-alive was asked.
      {"http10 large body closes unannounced", "POST / HTTP/1.0\r\nContent-Length: 262144\r\n\r\n", ok10 + okBody,
       Next::CloseAfterLinger},
      {"http10 keep-alive large body closes", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n",
       ok10 + closing + okBody, Next::CloseAfterLinger},
      {"http10 chunked is no body", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n", ok10 + okBody,
       Next::Close},
      // An HTTP/1.0 request that carried a Transfer-Encoding keeps its answer, then ends the
      // connection: what follows its Content-Length is not trusted to be the next request.
      {"http10 keep-alive transfer-encoding closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello" + get,
       ok10 + "Connection: keep-alive\r\n" + okBody, Next::CloseAfterLinger},
      {"http10 keep-alive transfer-encoding without length closes",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n" + get,
       ok10 + "Connection: keep-alive\r\n" + okBody, Next::CloseAfterLinger},
      {"http10 keep-alive transfer-encoding large body closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 262144\r\n\r\n",
       ok10 + closing + okBody, Next::CloseAfterLinger},
      {"largest drained body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262143\r\n\r\n",
       ok11 + okBody, Next::Read},
      {"chunked body drained", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n" + get,
       ok11 + okBody + ok11 + okBody, Next::Read},
      {"largest drained chunked body", chunkedPost + "40001\r\n" + std::string(262145, '{') + "\r\n0\r\n\r\n" + get,
       ok11 + okBody + ok11 + okBody, Next::Read},
      {"chunked too large", chunkedPost + "40002\r\n", ok11 + "Connection: close\r\n" + okBody, Next::CloseAfterLinger},
      {"chunked too large across chunks", chunkedPost + "40001\r\n" + std::string(262145, '{') + "\r\n1\r\n",
       ok11 + "Connection: close\r\n" + okBody, Next::CloseAfterLinger},
      // The data decides whether a chunked body is drained, not the number of chunks it comes in:
      // 20,000 data bytes with 100,000 bytes of framing.
      {"one-byte chunks drained", chunkedPost + oneByteChunks(20000) + get, ok11 + okBody + ok11 + okBody,
       Next::Read},
      {"chunk-size line at its bound", chunkedPost + oneByteChunkWithSizeLine(lineLimit) + "0\r\n\r\n" + get,
       ok11 + okBody + ok11 + okBody, Next::Read},
      {"chunk-size line past its bound", chunkedPost + oneByteChunkWithSizeLine(lineLimit + 1),
       ok11 + closing + okBody, Next::CloseAfterLinger},
      // An answer that ends the connection anyway is sent at once, the chunked body left unread.
      {"http11 close leaves chunked body unread",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       ok11 + closing + okBody, Next::CloseAfterLinger},
      {"refused star leaves chunked body unread", "GET * HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       starRefused, Next::CloseAfterLinger},
      {"expect other leaves chunked body unread",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", expectationFailed,
       Next::CloseAfterLinger},
      // OPTIONS * reads its body itself, up to its limit, whether or not the connection ends.
      {"options star close reads its chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n", Next::Close},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", badRequest,
       Next::CloseAfterLinger},
      {"missing chunk crlf", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX", badRequest,
       Next::CloseAfterLinger},
      {"expect continue with body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       ok11 + "Connection: close\r\n" + okBody, Next::CloseAfterLinger},
      {"expect continue without body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n\r\n", ok11 + okBody,
       Next::Read},
      {"expect other", "GET / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Next::Close},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       Next::Read},
      {"options star largest body", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b') + get,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + ok11 + okBody, Next::Read},
      {"options star body too large", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n", Next::CloseAfterLinger},
      {"options star http10 keep-alive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: keep-alive\r\n\r\n", Next::Read},
      {"star other method", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Next::Close},
      {"star http10", "GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Next::Close},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Next::Close},
      {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: D\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n",
       Next::Read},
      {"connect path", "CONNECT /x HTTP/1.1\r\nHost: h\r\n\r\n", ok11 + okBody, Next::Read},
      {"redirect get", "GET //a/./b/../c?q=<\"&'> HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/c?q=<\"&'>\r\nDate: D\r\n"
       "Content-Length: 65\r\n\r\n<a href=\"/a/c?q=&lt;&#34;&amp;&#39;&gt;\">Moved Permanently</a>.\n\n",
       Next::Read},
      {"redirect head", "HEAD //a HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a\r\nDate: D\r\n\r\n",
       Next::Read},
      {"redirect other method", "DELETE //a HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Next::Read},
      {"redirect empty absolute path", "GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /?x\r\nDate: D\r\n"
       "Content-Length: 38\r\n\r\n<a href=\"/?x\">Moved Permanently</a>.\n\n",
       Next::Read},
      {"redirect decoded path", "DELETE /a%2F%2Fb%20c HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b%20c\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Next::Read},
      {"malformed closes", "GET /\r\n\r\n" + get, badRequest, Next::CloseAfterLinger},
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header",
       Next::CloseAfterLinger},
      {"end inside header block", "GET / HTTP/1.1\r\nHost: h\r\n", badRequest, Next::Close, true},
      {"end between requests", get, ok11 + okBody, Next::Close, true},
      {"end inside body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", ok11 + okBody, Next::Close, true},
  };
}

// Where to split an input in two: at every offset. A long input is a short head and tail around
// a middle that repeats a few bytes (chunks, padding), so it is split at every offset of its first
// and last 1 KiB and at a prime stride between them, which still cuts each repeated piece at every
// position; it is also fed one byte at a time.
std::vector<std::size_t> splitPoints(std::size_t size) {
  constexpr std::size_t edge = 1024, stride = 61;
  std::vector<std::size_t> points;
  for (std::size_t cut = 1; cut < size; cut += (cut < edge || cut + edge >= size) ? 1 : stride) points.push_back(cut);
  return points;
}

TEST(HttpExchange, AnswersAreTheSameWholeAndSplitAtEveryOffset) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Exchange whole = run(c.input, {}, c.endInput);
    EXPECT_EQ(maskDates(whole.output), c.expected);
    EXPECT_EQ(whole.next, c.next);
    const std::vector<std::size_t> points = splitPoints(c.input.size());
    if (points.size() + 1 < c.input.size()) {
      std::vector<std::size_t> everyByte;
      for (std::size_t cut = 1; cut < c.input.size(); ++cut) everyByte.push_back(cut);
      Exchange bytes = run(c.input, everyByte, c.endInput);
      EXPECT_EQ(maskDates(bytes.output), c.expected) << "fed one byte at a time";
      EXPECT_EQ(bytes.next, c.next) << "fed one byte at a time";
    }
    for (std::size_t cut : points) {
      Exchange split = run(c.input, {cut}, c.endInput);
      ASSERT_EQ(maskDates(split.output), c.expected) << "cut at " << cut;
      ASSERT_EQ(split.next, c.next) << "cut at " << cut;
    }
  }
}

TEST(HttpExchange, SemicolonInQueryIsReportedOncePerRequest) {
  HttpExchange connection(test_support::fixedBodyRouter(), processMemoryBudget(), keptSpare);
  std::string out;
  std::string input = "GET /?a=1;b=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n";
  connection.onInput(input.data(), input.size(), out);
  EXPECT_EQ(connection.takeSemicolonWarnings(), 1u);
  EXPECT_EQ(connection.takeSemicolonWarnings(), 0u);
}

TEST(HttpExchange, PausesWhenOutputPilesUp) {
  HttpExchange connection(test_support::fixedBodyRouter(), processMemoryBudget(), keptSpare);
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string out;
  HttpExchange::Step step = connection.onInput(input.data(), input.size(), out);
  EXPECT_EQ(step.next, Next::Read);
  EXPECT_LT(step.consumed, input.size());
  EXPECT_GE(out.size(), HttpExchange::flushThreshold);
  EXPECT_LT(out.size(), HttpExchange::flushThreshold + 1024);
}

TEST(HttpExchange, HoldsNothingBetweenRequests) {
  HttpExchange connection(test_support::fixedBodyRouter(), processMemoryBudget(), keptSpare);
  std::string out;
  std::string half = "GET /abc";
  connection.onInput(half.data(), half.size(), out);
  EXPECT_FALSE(connection.betweenRequests());
  std::string rest = " HTTP/1.1\r\nHost: h\r\n\r\n";
  connection.onInput(rest.data(), rest.size(), out);
  EXPECT_TRUE(connection.betweenRequests());
}

}  // namespace
}  // namespace kestrin::http

namespace kestrin::http {
namespace {

// An idle connection gives up its request state between reads; the line breaks that may follow
// a POST must be counted across that as if it had kept it.
TEST(HttpExchange, LineBreaksAfterPostAreCountedAcrossIdlePauses) {
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // each followed by a pause in which the connection sits idle
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"four after a pause", {post, "\r\n\r\n" + get}, ok11 + okBody + ok11 + okBody},
      {"two, a pause, two", {post, "\r\n", "\r\n" + get}, ok11 + okBody + ok11 + okBody},
      {"two, a pause, four", {post, "\r\n", "\r\n\r\n" + get}, ok11 + okBody + badRequest},
      {"four, a pause, one more", {post, "\r\n\r\n", "\n" + get}, ok11 + okBody + badRequest},
      {"none after a GET", {get, "\r\n" + get}, ok11 + okBody + badRequest},
  };
  for (const Case& c : cases) {
    HttpExchange exchange(test_support::fixedBodyRouter(), processMemoryBudget(), keptSpare);
    std::string out;
    for (const std::string& read : c.reads) {
      exchange.onInput(read.data(), read.size(), out);
      if (exchange.betweenRequests()) exchange.releaseMemory();
      EXPECT_EQ(exchange.chargedMemory(), 0u) << c.name;
    }
    EXPECT_EQ(maskDates(out), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::http
