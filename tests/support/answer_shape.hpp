#pragma once
// What every answer of the fixed-body router must look like, whatever the request: for the fuzz
// targets, which cannot know the answers, and for the unit tests beside the exact bytes.
#include <cstddef>
#include <string_view>

#include "platform/text/ascii.hpp"
#include "tests/support/fixed_body_router.hpp"
#include "tests/support/invariant.hpp"

namespace kestrin::test_support {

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
    CHECK_INVARIANT(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "));
    std::size_t headEnd = rest.find("\r\n\r\n");
    CHECK_INVARIANT(headEnd != std::string_view::npos);
    std::string_view head = rest.substr(0, headEnd + 2);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(9, lineEnd - 9);
    bool known = false;
    for (std::string_view status : statuses) known = known || statusLine.starts_with(status);
    CHECK_INVARIANT(known);

    bool haveLength = false;
    std::size_t length = 0;
    for (std::size_t line = lineEnd + 2; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      std::string_view field = head.substr(line, end - line);
      std::size_t colon = field.find(": ");
      CHECK_INVARIANT(colon != std::string_view::npos && colon > 0);
      if (field.substr(0, colon) == "Content-Length") {
        CHECK_INVARIANT(!haveLength);
        haveLength = true;
        for (char c : field.substr(colon + 2)) {
          CHECK_INVARIANT(text::ascii::isDigit(c));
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
      CHECK_INVARIANT(!haveLength);  // a length that does not fit is a framing fault
      std::size_t next = rest.find("HTTP/1.", bodyStart);
      bodyLength = (next == std::string_view::npos ? rest.size() : next) - bodyStart;
    }
    if (statusLine == "200 OK" && bodyLength > 0) CHECK_INVARIANT(rest.substr(bodyStart, bodyLength) == fixedBody);
    at += bodyStart + bodyLength;
  }
}

}  // namespace kestrin::test_support
