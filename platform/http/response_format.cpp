/*
 * Appends a response to a caller's string as HTTP/1.x bytes: status line, the handler's headers in
 * name order, the headers filled in here, an empty line, then the body. A header the handler set
 * suppresses the generated one of the same name. Status and request method together decide whether
 * the body is sent.
 */
#include "platform/http/response_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/http/content_type.hpp"
#include "platform/http/http_date.hpp"
#include "platform/http/status_text.hpp"

namespace kestrin::http {

namespace {

bool bodyAllowed(int status) noexcept { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void appendNumber(std::string& out, std::size_t value) {
  // A 64-bit value has at most 20 decimal digits, so the conversion always fits and its error code
  // needs no check.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void appendStatusLine(std::string& out, bool atLeast11, int status) {
  if (atLeast11 && status == 200) {
    out.append("HTTP/1.1 200 OK\r\n");
    return;
  }
  out.append(atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  // Picks out the digits arithmetically: 404 gives 4, 0 and 4. This relies on a status of three
  // digits.
  char code[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10)};
  out.append(code, 3).push_back(' ');
  out.append(statusText(status)).append("\r\n");
}

void appendHandlerHeaders(std::string& out, const ResponseWriter& response) {
  const std::size_t count = response.headerCount();
  if (count == 0) return;
  // Up to 16 headers are sorted as pointers on the stack; a larger set goes through
  // sortedHeaders() instead.
  std::array<const ResponseWriter::Field*, 16> few;
  if (count > few.size()) {
    for (const auto* field : response.sortedHeaders()) appendField(out, field->name, field->value);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) few[i] = &response.header(i);
  std::sort(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(count),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < count; ++i) appendField(out, few[i]->name, few[i]->value);
}

}  // namespace

void appendResponse(std::string& out, const ResponseWriter& response, const ResponseFraming& framing) {
  const int status = response.status();
  const std::string_view body = response.body();
  const bool withBody = bodyAllowed(status);

  appendStatusLine(out, framing.atLeast11, status);
  appendHandlerHeaders(out, response);
  if (!response.hasHeader("Date")) appendField(out, "Date", currentHttpDate());
  // A HEAD answer with an empty body gets no length, since 0 could contradict what a GET would
  // report; with a body, its size is stated though the bytes are held back below.
  if (withBody && !response.hasHeader("Content-Length") && (!framing.headRequest || !body.empty())) {
    out.append("Content-Length: ");
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  if (withBody && !body.empty() && !response.hasHeader("Content-Type"))
    appendField(out, "Content-Type", detectContentType(body));
  if (!framing.connection.empty() && !response.hasHeader("Connection"))
    appendField(out, "Connection", framing.connection);
  out.append("\r\n");
  if (withBody && !framing.headRequest) out.append(body);
}

}  // namespace kestrin::http
