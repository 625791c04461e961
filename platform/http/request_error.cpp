#include "platform/http/request_error.hpp"

namespace kestrin::http {

namespace {

#define KESTRIN_ERROR_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define KESTRIN_PLAIN_ERROR(text) "HTTP/1.1 " text KESTRIN_ERROR_HEADERS text

constexpr std::string_view badRequest = KESTRIN_PLAIN_ERROR("400 Bad Request");

}  // namespace

std::string_view errorResponse(RequestError error) noexcept {
  switch (error) {
    case RequestError::HeaderBlockTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large" KESTRIN_ERROR_HEADERS
             "431 Request Header Fields Too Large";
    case RequestError::UnsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented" KESTRIN_ERROR_HEADERS "Unsupported transfer encoding";
    case RequestError::UnsupportedVersion:
      return KESTRIN_PLAIN_ERROR("505 HTTP Version Not Supported: unsupported protocol version");
    case RequestError::MissingHost:
      return KESTRIN_PLAIN_ERROR("400 Bad Request: missing required Host header");
    case RequestError::MalformedHost:
      return KESTRIN_PLAIN_ERROR("400 Bad Request: malformed Host header");
    case RequestError::InvalidHeaderName:
      return KESTRIN_PLAIN_ERROR("400 Bad Request: invalid header name");
    case RequestError::InvalidHeaderValue:
      return KESTRIN_PLAIN_ERROR("400 Bad Request: invalid header value");
    case RequestError::MalformedRequestLine:
    case RequestError::InvalidMethod:
    case RequestError::MalformedVersion:
    case RequestError::InvalidTarget:
    case RequestError::MalformedHeaderLine:
    case RequestError::DuplicateHost:
    case RequestError::InvalidContentLength:
    case RequestError::ConflictingContentLength:
    case RequestError::ContentLengthWithChunked:
    case RequestError::IncompleteHeaderBlock:
    case RequestError::MalformedChunkedBody:
      return badRequest;
  }
  return badRequest;
}

#undef KESTRIN_PLAIN_ERROR
#undef KESTRIN_ERROR_HEADERS

}  // namespace kestrin::http
