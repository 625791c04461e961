#pragma once
#include <cstdint>
#include <string_view>

namespace kestrin::http {

// Every way a request can be refused before a handler sees it. Each value maps to one fixed
// answer through errorResponse(); the connection is always closed after it.
enum class RequestError : std::uint8_t {
  HeaderBlockTooLarge,          // request line and headers exceed the header-block limit
  MalformedRequestLine,         // not "method SP target SP version", or a bad line ending in it
  InvalidMethod,                // the method is not a token
  MalformedVersion,             // not "HTTP/" major "." minor, each 0..1000000
  InvalidTarget,                // not a valid request-target
  MalformedHeaderLine,          // no colon, folded line, white space at the start, bad line ending
  DuplicateHost,                // more than one Host header
  InvalidContentLength,         // not a plain decimal number, or empty
  ConflictingContentLength,     // several Content-Length headers that differ
  ContentLengthWithChunked,     // both framings at once: a smuggling vector
  IncompleteHeaderBlock,        // the connection ended inside the request line or headers
  MalformedChunkedBody,         // bad chunk size line, missing CRLF after data, bad trailer
  UnsupportedTransferEncoding,  // HTTP/1.1 with a transfer coding other than one "chunked"
  UnsupportedVersion,           // major version other than 1 (the HTTP/2 preface excepted)
  MissingHost,                  // HTTP/1.1 without Host
  MalformedHost,                // Host value with a byte outside the host alphabet
  InvalidHeaderName,            // a field name that is not a token
  InvalidHeaderValue,           // a field value with a control byte other than tab
};

// The complete answer for a refused request: status line, headers and body.
std::string_view errorResponse(RequestError error) noexcept;

}  // namespace kestrin::http
