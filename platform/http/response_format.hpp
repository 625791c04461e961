#pragma once
#include <string>
#include <string_view>

#include "platform/http/response_writer.hpp"

namespace kestrin::http {

struct ResponseFraming {
  bool atLeast11 = true;             // the status line says HTTP/1.1, else HTTP/1.0
  bool headRequest = false;          // the body is not sent
  std::string_view connection = {};  // the server's Connection value ("close", "keep-alive") or empty
};

// Appends the complete response: status line; the handler's headers sorted by name; then Date,
// Content-Length, Content-Type and Connection where the server adds them; the empty line; the body.
void appendResponse(std::string& out, const ResponseWriter& response, const ResponseFraming& framing);

}  // namespace kestrin::http
