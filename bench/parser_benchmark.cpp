// Time per request of the request path without any I/O: the parser alone, and the whole
// exchange (parse, route, handler, answer formatting) into an output buffer reused as the
// server loop reuses its own.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/http/http_exchange.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/server/process_memory_budget.hpp"
#include "tests/support/fixed_body_router.hpp"

namespace {

using kestrin::http::HttpExchange;
using kestrin::http::ParseResult;
using kestrin::http::ParseStatus;
using kestrin::http::RequestParser;

constexpr std::string_view curlRequest =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

constexpr std::string_view browserRequest =
    "GET /status/check?probe=1 HTTP/1.1\r\n"
    "Host: guard.example.net:8080\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n";

void reportPerRequest(benchmark::State& state, std::string_view request, std::size_t requestsPerIteration) {
  const auto requests = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(requestsPerIteration);
  state.SetItemsProcessed(requests);
  state.SetBytesProcessed(requests * static_cast<std::int64_t>(request.size()));
  // Inverted rate: the time per request whatever the batch size.
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void parserFeed(benchmark::State& state, std::string_view request, RequestParser::Scan scan) {
  RequestParser parser(kestrin::server::processMemoryBudget(), scan);
  for (auto _ : state) {
    parser.reset(false);
    ParseResult result = parser.feed(request.data(), request.size());
    benchmark::DoNotOptimize(result);
    if (result.status != ParseStatus::Complete || result.consumed != request.size()) {
      state.SkipWithError("the request did not parse in one piece");
      break;
    }
  }
  reportPerRequest(state, request, 1);
}

// One keep-alive connection answering request after request, as the server loop drives it:
// the output is sent (here: cleared) after every read, keeping its capacity.
void exchange(benchmark::State& state, std::string_view request, std::size_t pipelined) {
  std::string input;
  for (std::size_t i = 0; i < pipelined; ++i) input.append(request);
  HttpExchange connection(kestrin::test_support::fixedBodyRouter(), kestrin::server::processMemoryBudget(),
                          HttpExchange::ThreadSpare::Kept);
  std::string out;
  out.reserve(16384);
  for (auto _ : state) {
    out.clear();
    HttpExchange::Step step = connection.onInput(input.data(), input.size(), out);
    benchmark::DoNotOptimize(out.data());
    if (step.consumed != input.size() || step.next != HttpExchange::Next::Read) {
      state.SkipWithError("the connection did not take every request and stay open");
      break;
    }
  }
  reportPerRequest(state, request, pipelined);
}

BENCHMARK_CAPTURE(parserFeed, curl, curlRequest, RequestParser::Scan::Bulk);
BENCHMARK_CAPTURE(parserFeed, browser, browserRequest, RequestParser::Scan::Bulk);
// The byte-at-a-time scans the bulk ones replace, for comparison.
BENCHMARK_CAPTURE(parserFeed, curl_plain_scan, curlRequest, RequestParser::Scan::Plain);
BENCHMARK_CAPTURE(parserFeed, browser_plain_scan, browserRequest, RequestParser::Scan::Plain);
BENCHMARK_CAPTURE(exchange, curl, curlRequest, 1);
BENCHMARK_CAPTURE(exchange, browser, browserRequest, 1);
BENCHMARK_CAPTURE(exchange, curl_pipelined16, curlRequest, 16);

}  // namespace

BENCHMARK_MAIN();
