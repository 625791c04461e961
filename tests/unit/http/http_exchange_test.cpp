#include "platform/http/http_exchange.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/chunked_body.hpp"
#include "platform/http/request_parser.hpp"
#include "tests/support/answer_cases.hpp"
#include "tests/support/answer_shape.hpp"
#include "tests/support/exchange_driver.hpp"
#include "tests/support/fixed_body_router.hpp"
#include "tests/support/fixed_memory_budget.hpp"
#include "tests/support/masked_dates.hpp"

namespace kestrin::http {
namespace {

using Next = HttpExchange::Next;
// As the server makes its exchanges: on a budget that lives as long as the program, keeping the
// thread's spare state.
constexpr auto keptSpare = HttpExchange::ThreadSpare::Kept;
using test_support::AnswerCase;
using test_support::maskDates;

// The cases the wire tests send to the real daemon too (tests/cases/answers.json).
const test_support::AnswerCases& answerCases() {
  static const test_support::AnswerCases cases =
      test_support::readAnswerCases(KESTRIN_ANSWER_CASES, test_support::fixedBody);
  return cases;
}

TEST(HttpExchange, AnswerCasesAreWrittenForTheCodesLimits) {
  const std::map<std::string, std::uint64_t> code = {
      {"header_block", RequestParser::headerBlockLimit},
      {"body_drain", HttpExchange::drainLimit},
      {"chunked_body_drain", HttpExchange::chunkedDrainLimit},
      {"options_body", HttpExchange::optionsBodyLimit},
      {"chunk_size_line", ChunkedBodyReader::sizeLineLimit},
      {"trailer_section", ChunkedBodyReader::trailerSectionLimit},
      {"line_breaks_after_post", RequestParser::lineBreaksAfterPost},
  };
  const std::map<std::string, std::uint64_t> file(answerCases().limits.begin(), answerCases().limits.end());
  EXPECT_EQ(file, code);
}

// One connection: the input read in the given pieces, then the end of input if the case asks.
test_support::ExchangeOutcome run(const AnswerCase& c, const std::vector<std::size_t>& pieces) {
  using test_support::AtTheEnd;
  return test_support::runExchange(c.request, pieces, c.endInput ? AtTheEnd::EndInput : AtTheEnd::KeepOpen);
}

// Where to split an input in two: at every offset. A long input is a short head and tail around
// a middle that repeats a few bytes (chunks, padding), so it is split at every offset of its first
// and last 1 KiB and at a prime stride between them, which still cuts each repeated piece at every
// position; it is also fed one byte at a time. An input of over 512 KiB (a header block at its
// limit, a chunked body at its limit in one-byte chunks: each whole run of one costs thousands of
// a short one) has edges of 256 bytes and a few hundred cuts between them.
std::vector<std::size_t> splitPoints(std::size_t size) {
  const bool huge = size > 512 * 1024;
  const std::size_t edge = huge ? 256 : 1024, stride = huge ? 4099 : 61;
  std::vector<std::size_t> points;
  for (std::size_t cut = 1; cut < size; cut += (cut < edge || cut + edge >= size) ? 1 : stride) points.push_back(cut);
  return points;
}

TEST(HttpExchange, AnswersAreTheSameWholeAndSplitAtEveryOffset) {
  for (const AnswerCase& c : answerCases().cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.request.size();
    const test_support::ExchangeOutcome whole = run(c, {size});
    EXPECT_EQ(maskDates(whole.sent), c.answer);
    EXPECT_EQ(whole.next, c.next);
    test_support::checkAnswers(maskDates(whole.sent, test_support::DateCheck::Strict));
    const std::vector<std::size_t> points = splitPoints(size);
    if (points.size() + 1 < size) {
      const test_support::ExchangeOutcome bytes = run(c, std::vector<std::size_t>(size, 1));
      EXPECT_EQ(maskDates(bytes.sent), c.answer) << "fed one byte at a time";
      EXPECT_EQ(bytes.next, c.next) << "fed one byte at a time";
    }
    for (std::size_t cut : points) {
      const test_support::ExchangeOutcome split = run(c, {cut, size - cut});
      ASSERT_EQ(maskDates(split.sent), c.answer) << "cut at " << cut;
      ASSERT_EQ(split.next, c.next) << "cut at " << cut;
    }
  }
}

TEST(HttpExchange, SemicolonInQueryIsReportedOncePerRequest) {
  HttpExchange connection(test_support::fixedBodyRouter(), test_support::fixedMemoryBudget(), keptSpare);
  std::string out;
  std::string input = "GET /?a=1;b=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n";
  connection.onInput(input.data(), input.size(), out);
  EXPECT_EQ(connection.takeSemicolonWarnings(), 1u);
  EXPECT_EQ(connection.takeSemicolonWarnings(), 0u);
}

TEST(HttpExchange, PausesWhenOutputPilesUp) {
  HttpExchange connection(test_support::fixedBodyRouter(), test_support::fixedMemoryBudget(), keptSpare);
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
  HttpExchange connection(test_support::fixedBodyRouter(), test_support::fixedMemoryBudget(), keptSpare);
  std::string out;
  std::string half = "GET /abc";
  connection.onInput(half.data(), half.size(), out);
  EXPECT_FALSE(connection.betweenRequests());
  std::string rest = " HTTP/1.1\r\nHost: h\r\n\r\n";
  connection.onInput(rest.data(), rest.size(), out);
  EXPECT_TRUE(connection.betweenRequests());
}

// An idle connection gives up its request state between reads; the line breaks that may follow
// a POST must be counted across that as if it had kept it.
TEST(HttpExchange, LineBreaksAfterPostAreCountedAcrossIdlePauses) {
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(test_support::fixedBody);
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // each followed by a pause in which the connection sits idle
    std::string expected;
  };
  const std::vector<Case> cases = {
      {.name = "four after a pause", .reads = {post, "\r\n\r\n" + get}, .expected = ok + ok},
      {.name = "two, a pause, two", .reads = {post, "\r\n", "\r\n" + get}, .expected = ok + ok},
      {.name = "two, a pause, four", .reads = {post, "\r\n", "\r\n\r\n" + get}, .expected = ok + badRequest},
      {.name = "four, a pause, one more", .reads = {post, "\r\n\r\n", "\n" + get}, .expected = ok + badRequest},
      {.name = "none after a GET", .reads = {get, "\r\n" + get}, .expected = ok + badRequest},
  };
  for (const Case& c : cases) {
    test_support::ExchangeDriver driver;
    for (const std::string& read : c.reads) {
      driver.read(read);
      EXPECT_EQ(driver.exchange().chargedMemory(), 0u) << c.name;
    }
    EXPECT_EQ(maskDates(driver.outcome().sent), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::http
