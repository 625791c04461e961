#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/memory_budget.hpp"
#include "platform/http/request_error.hpp"
#include "platform/http/request_target.hpp"

namespace kestrin::http {

enum class BodyFraming : std::uint8_t { None, ContentLength, Chunked };

// What the answer needs from a request's header block; everything else streams past.
// Not copyable: parsedTarget's views point into its own strings.
struct RequestHead {
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  std::string method;
  std::string target;        // the raw request-target
  RequestTarget parsedTarget;  // its form, decoded path and raw query (a view into target)
  std::uint32_t versionMajor = 0;
  std::uint32_t versionMinor = 0;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool connectionClose = false;      // a Connection header holds the token "close"
  bool connectionKeepAlive = false;  // a Connection header holds the token "keep-alive"
  bool expectContinue = false;       // the first Expect header holds "100-continue"
  bool expectOther = false;          // the first Expect header holds something else
  bool transferEncodingDropped = false;  // HTTP/1.0 with a Transfer-Encoding, which it ignores

  bool atLeast11() const noexcept { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

enum class ParseStatus : std::uint8_t { NeedMore, Complete, Failed };

struct ParseResult {
  ParseStatus status;
  std::size_t consumed;  // bytes of the input taken; on Complete, up to the end of the empty line
  RequestError error;    // meaningful on Failed
};

// An incremental parser of one request line and header block. Bytes are fed as they arrive;
// it never looks at a byte twice and keeps no copy of the block, only the fields above.
// What it holds of them (method, target, decoded path) is charged to a memory budget shared with
// other connections; growth the budget cannot cover fails the block as too large.
class RequestParser {
 public:
  // The request line and headers may hold this many bytes, the empty line included.
  static constexpr std::size_t headerBlockLimit = 1048576 + 4096;
  // After a POST, up to this many CR or LF bytes before the next request line are skipped.
  static constexpr std::uint8_t lineBreaksAfterPost = 4;

  // How the target and field values are scanned: sixteen bytes at a time, or one at a time (the
  // plain form, which the fuzzer holds the bulk one to).
  enum class Scan : std::uint8_t { Bulk, Plain };

  explicit RequestParser(MemoryBudget& budget, Scan scan = Scan::Bulk) : charge_(budget), scan_(scan) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Prepares for the next request. After a POST, up to four CR or LF bytes in front of the
  // next request line are skipped, for old clients that send a line break after the body.
  void reset(bool afterPost) noexcept;

  ParseResult feed(const char* data, std::size_t size);

  // Some byte of the request itself (not a skipped line break) has arrived.
  bool started() const noexcept { return block_.bytes > 0; }
  // Nothing has arrived since reset, not even a skipped line break: reset(skipsLineBreaks())
  // makes a parser that behaves as this one.
  bool untouched() const noexcept {
    return block_.bytes == 0 &&
           (state_ == State::Method || (state_ == State::SkipLineBreaks && lineBreaksToSkip_ == lineBreaksAfterPost));
  }
  bool skipsLineBreaks() const noexcept { return state_ == State::SkipLineBreaks; }

  const RequestHead& head() const noexcept { return head_; }

  // Gives back memory that only a large request needed, for a connection about to sit idle.
  void releaseMemory() noexcept;

  // What this parser has charged to its budget.
  std::size_t chargedMemory() const noexcept { return charge_.charged(); }
  MemoryBudget& budget() const noexcept { return charge_.budget(); }

 public:
  // The fields whose values the parser reads; every other one streams past.
  enum class Field : std::uint8_t { Other, Host, ContentLength, TransferEncoding, Connection, Expect };

 private:
  enum class State : std::uint8_t {
    SkipLineBreaks, Method, Target, VersionName, VersionMajor, VersionMinor, RequestLineLf,
    FieldStart, FieldName, FieldValueLead, FieldValue, FieldValueCr, BlockEndLf, Done,
  };

  // Splits a list value at blanks, tabs and commas, and compares each piece, without regard to
  // case, with the few tokens that matter.
  struct TokenScanner {
    char piece[12];
    std::uint8_t length = 0;
    bool tooLong = false;
  };

  ParseResult fail(RequestError error, std::size_t consumed) noexcept;
  // Appends to a string the head holds, growing it only as far as the budget allows.
  bool appendHeld(std::string& to, const char* data, std::size_t size);
  std::size_t heldBytes() const noexcept;
  void freeHeld() noexcept;
  std::optional<RequestError> finishRequestLine() noexcept;
  void beginField() noexcept;
  void fieldValueByte(char c) noexcept;
  void fieldValueBytes(const char* first, const char* last) noexcept;
  // name: the field's name, readable for 24 bytes.
  void endFieldName(const char* name) noexcept;
  void endField() noexcept;
  void endToken() noexcept;
  ParseResult finishBlock(std::size_t consumed) noexcept;

  // The field line being read; reset at the start of each.
  struct FieldScratch {
    Field kind = Field::Other;
    char name[24];  // as received while it fits, zero after it
    std::uint8_t nameLength = 0;
    bool nameTooLong = false;
    bool nameInvalid = false;
    bool valueHasContent = false;    // a byte other than blank or tab has been seen
    bool valuePendingBlank = false;  // blanks after content: inner if content follows
    bool valueBad = false;           // the value fails the rules of its field
    std::uint64_t number = 0;        // Content-Length digits so far
    std::uint32_t digits = 0;
    std::uint8_t chunkedMatched = 0;
    TokenScanner token;
  };

  // What the request line and header block have shown so far; reset for each request.
  struct BlockFacts {
    std::size_t bytes = 0;  // of the block so far, skipped line breaks not counted
    std::uint8_t versionNameMatched = 0;
    std::uint32_t versionDigits = 0;
    std::uint32_t versionDigitCount = 0;
    std::uint32_t hostCount = 0;
    bool hostValid = true;
    std::uint32_t contentLengthCount = 0;
    bool contentLengthInvalid = false;
    bool contentLengthConflict = false;
    std::uint32_t contentLengthDigits = 0;
    std::uint32_t transferEncodingCount = 0;
    bool transferEncodingChunked = false;
    bool expectSeen = false;
    bool anyField = false;
    bool invalidName = false;
    bool invalidValue = false;
  };

  RequestHead head_;
  MemoryCharge charge_;
  State state_ = State::Method;
  Scan scan_;
  std::uint8_t lineBreaksToSkip_ = 0;
  BlockFacts block_;
  FieldScratch field_;
};

}  // namespace kestrin::http
