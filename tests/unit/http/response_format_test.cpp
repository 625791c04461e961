#include "platform/http/response_format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/masked_dates.hpp"

namespace kestrin::http {
namespace {

using test_support::maskDates;

constexpr std::string_view identification = "0123456789abcdef0123456789abcdef";
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";

struct Case {
  const char* name;
  std::function<void(ResponseWriter&)> handler;
  ResponseFraming framing;
  std::string expected;
};

std::vector<Case> cases() {
  auto body = [](std::string_view text) { return [text](ResponseWriter& r) { r.write(text); }; };
  return {
      {"ok on 1.1", body(identification), {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n" + plain + "\r\n" + std::string(identification)},
      {"ok on 1.0", body(identification), {.atLeast11 = false},
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n" + plain + "\r\n" + std::string(identification)},
      {"head keeps the length and drops the body", body(identification), {.headRequest = true},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n" + plain + "\r\n"},
      {"head of an empty body says no length", [](ResponseWriter& r) { r.writeHeader(301); }, {.headRequest = true},
       "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\n\r\n"},
      {"empty body", [](ResponseWriter&) {}, {}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"connection comes last", body(identification), {.connection = "close"},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n" + plain + "Connection: close\r\n\r\n" +
           std::string(identification)},
      {"keep-alive on 1.0", body(""), {.atLeast11 = false, .connection = "keep-alive"},
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"handler headers first, sorted by name",
       [](ResponseWriter& r) {
         r.setHeader("X-B", "2");
         r.setHeader("Location", "/x");
         r.setHeader("X-A", "1");
       },
       {}, "HTTP/1.1 200 OK\r\nLocation: /x\r\nX-A: 1\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"a later value replaces an earlier one, whatever the case",
       [](ResponseWriter& r) {
         r.setHeader("x-a", "1");
         r.setHeader("X-A", "2");
       },
       {}, "HTTP/1.1 200 OK\r\nx-a: 2\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's own values win",
       [](ResponseWriter& r) {
         r.setHeader("Content-Type", "text/x");
         r.setHeader("Connection", "close");
         r.setHeader("Content-Length", "9");
         r.setHeader("Date", "then");
         r.write("abc");
       },
       {.connection = "keep-alive"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\nContent-Type: text/x\r\nDate: then\r\n\r\nabc"},
      {"no body with 204", [](ResponseWriter& r) { r.writeHeader(204); r.write("x"); }, {},
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"no body with 304", [](ResponseWriter& r) { r.writeHeader(304); }, {},
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
      {"no body with 1xx", [](ResponseWriter& r) { r.writeHeader(101); }, {},
       "HTTP/1.1 101 Switching Protocols\r\nDate: <date>\r\n\r\n"},
      {"first status wins", [](ResponseWriter& r) { r.writeHeader(404); r.writeHeader(500); }, {},
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"writing the body fixes the status", [](ResponseWriter& r) { r.write("x"); r.writeHeader(500); }, {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n" + plain + "\r\nx"},
      {"status on 1.0", [](ResponseWriter& r) { r.writeHeader(417); }, {.atLeast11 = false},
       "HTTP/1.0 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"type from the body", body("  <html><p>x"), {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\nContent-Type: text/html; charset=utf-8\r\n\r\n  <html><p>x"},
      {"binary body", body(std::string_view("\x01\x02", 2)), {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: application/octet-stream\r\n\r\n\x01\x02"},
  };
}

std::string formatted(const ResponseWriter& response, const ResponseFraming& framing) {
  std::string out = "before";  // appended to, never replaced
  appendResponse(out, response, framing);
  EXPECT_EQ(out.substr(0, 6), "before");
  return maskDates(out.substr(6));
}

TEST(ResponseFormat, CompletesTheHandlersAnswer) {
  for (const Case& c : cases()) {
    ResponseWriter response;
    c.handler(response);
    EXPECT_EQ(formatted(response, c.framing), c.expected) << c.name;
  }
}

// A handler may write its body in any number of pieces; a reused writer starts clean.
TEST(ResponseFormat, BodyWrittenByteByByteIsTheSame) {
  ResponseWriter reused;
  for (const Case& c : cases()) {
    ResponseWriter whole;
    c.handler(whole);
    // The same headers and status, and the body one byte per write.
    ResponseWriter pieces;
    for (std::size_t i = 0; i < whole.headerCount(); ++i) pieces.setHeader(whole.header(i).name, whole.header(i).value);
    if (whole.status() != 200) pieces.writeHeader(whole.status());
    for (char byte : whole.body()) pieces.write(std::string_view(&byte, 1));
    EXPECT_EQ(formatted(pieces, c.framing), formatted(whole, c.framing)) << c.name;

    reused.reset();
    c.handler(reused);
    EXPECT_EQ(formatted(reused, c.framing), c.expected) << c.name << " (reused writer)";
  }
}

TEST(ResponseFormat, ManyHandlerHeadersAreSortedToo) {
  ResponseWriter response;
  std::string expected = "HTTP/1.1 200 OK\r\n";
  for (int i = 40; i >= 10; --i) response.setHeader("X-" + std::to_string(i), "v");
  for (int i = 10; i <= 40; ++i) expected += "X-" + std::to_string(i) + ": v\r\n";
  expected += "Date: <date>\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(formatted(response, {}), expected);
}

}  // namespace
}  // namespace kestrin::http
