#include "platform/http/request_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/http/byte_scan.hpp"
#include "platform/http/char_classes.hpp"

namespace kestrin::http {

namespace {

namespace ascii = text::ascii;

constexpr std::uint32_t maxVersionNumber = 1000000;
constexpr std::string_view versionName = "HTTP/";
// "HTTP/1.1" or "HTTP/1.0" and the line end; the minor digit is checked on its own.
constexpr std::string_view commonVersionEnd = "HTTP/1.x\r\n";
constexpr std::string_view chunkedCoding = "chunked";
constexpr std::uint64_t maxContentLength = std::numeric_limits<std::int64_t>::max();

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Compares with the length first, so that the short texts of a request head are told apart
// without a library call.
bool sameText(std::string_view text, std::string_view wanted) noexcept {
  return text.size() == wanted.size() && std::memcmp(text.data(), wanted.data(), wanted.size()) == 0;
}

bool holdsPercent(std::string_view target) noexcept {
  if (target.size() > 64) return target.find('%') != std::string_view::npos;
  for (char c : target)
    if (c == '%') return true;
  return false;
}

// The few field names that matter, compared a word at a time and without a branch per name:
// the name buffer is zero past the name, each length has at most one candidate, and setting bit
// 0x20 folds a letter to lower case and leaves "-" as it is (the only other byte it takes to "-"
// is CR, which no name holds).
struct KnownName {
  std::uint64_t word[3] = {~0ull, ~0ull, ~0ull};  // no name matches a length without a candidate
  std::uint64_t fold[3] = {};
  std::uint64_t keep[3] = {};  // the bytes of a name of this length
  RequestParser::Field kind = RequestParser::Field::Other;
};

constexpr std::array<KnownName, 25> knownNames = [] {
  std::array<KnownName, 25> table{};
  auto add = [&table](std::string_view name, RequestParser::Field kind) {
    KnownName& known = table[name.size()];
    for (auto& w : known.word) w = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      known.word[i / 8] |= std::uint64_t(static_cast<unsigned char>(name[i])) << (8 * (i % 8));
      known.fold[i / 8] |= std::uint64_t(0x20) << (8 * (i % 8));
    }
    known.kind = kind;
  };
  add("host", RequestParser::Field::Host);
  add("expect", RequestParser::Field::Expect);
  add("connection", RequestParser::Field::Connection);
  add("content-length", RequestParser::Field::ContentLength);
  add("transfer-encoding", RequestParser::Field::TransferEncoding);
  for (std::size_t length = 0; length < table.size(); ++length)
    for (std::size_t i = 0; i < length; ++i) table[length].keep[i / 8] |= std::uint64_t(0xFF) << (8 * (i % 8));
  return table;
}();

static_assert(std::endian::native == std::endian::little, "the known names are laid out for little-endian words");

// name: the name's bytes, followed by any bytes up to 24 in all.
RequestParser::Field knownFieldOf(const char* name, std::size_t length) noexcept {
  const KnownName& known = knownNames[length];
  std::uint64_t word[3];
  std::memcpy(word, name, sizeof word);
  std::uint64_t differ = 0;
  for (int i = 0; i < 3; ++i) differ |= ((word[i] & known.keep[i]) | known.fold[i]) ^ known.word[i];
  return differ == 0 ? known.kind : RequestParser::Field::Other;
}

}  // namespace

void RequestParser::reset(bool afterPost) noexcept {
  // Space beyond what an ordinary request uses goes back at once; the rest is reused.
  if (charge_.charged() > 0) freeHeld();
  head_.method.clear();
  head_.target.clear();
  head_.parsedTarget.path = {};
  head_.parsedTarget.decoded.clear();
  head_.parsedTarget.rawQuery = {};
  head_.versionMajor = head_.versionMinor = 0;
  head_.framing = BodyFraming::None;
  head_.contentLength = 0;
  head_.connectionClose = head_.connectionKeepAlive = false;
  head_.expectContinue = head_.expectOther = false;
  head_.transferEncodingDropped = false;
  state_ = afterPost ? State::SkipLineBreaks : State::Method;
  lineBreaksToSkip_ = lineBreaksAfterPost;
  block_ = {};
}

void RequestParser::releaseMemory() noexcept {
  constexpr std::size_t keep = 64;
  if (head_.method.capacity() > keep) std::string().swap(head_.method);
  if (head_.target.capacity() > keep) std::string().swap(head_.target);
  if (head_.parsedTarget.decoded.capacity() > keep) std::string().swap(head_.parsedTarget.decoded);
  charge_.hold(heldBytes());
}

void RequestParser::freeHeld() noexcept {
  std::string().swap(head_.method);
  std::string().swap(head_.target);
  std::string().swap(head_.parsedTarget.decoded);
  head_.parsedTarget.path = {};
  head_.parsedTarget.rawQuery = {};
  charge_.hold(heldBytes());
}

std::size_t RequestParser::heldBytes() const noexcept {
  return head_.method.capacity() + head_.target.capacity() + head_.parsedTarget.decoded.capacity();
}

bool RequestParser::appendHeld(std::string& to, const char* data, std::size_t size) {
  const std::size_t needed = to.size() + size;
  if (needed > to.capacity()) {
    // Doubling, but never past what the header block can hold.
    const std::size_t grown = std::max(needed, std::min(2 * to.capacity(), headerBlockLimit));
    if (!charge_.hold(heldBytes() - to.capacity() + grown)) return false;
    to.reserve(grown);
    charge_.hold(heldBytes());
  }
  to.append(data, size);
  return true;
}

ParseResult RequestParser::fail(RequestError error, std::size_t consumed) noexcept {
  state_ = State::Done;
  // No refusal needs the head: what it held goes back now, not when the connection closes.
  freeHeld();
  return {ParseStatus::Failed, consumed, error};
}

ParseResult RequestParser::feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;

  if (state_ == State::SkipLineBreaks) {
    while (p < end && lineBreaksToSkip_ > 0 && (*p == '\r' || *p == '\n')) {
      ++p;
      --lineBreaksToSkip_;
    }
    if (p == end && lineBreaksToSkip_ > 0) return {ParseStatus::NeedMore, size, {}};
    state_ = State::Method;
  }

  // Only so many bytes may still belong to the header block.
  const char* const blockStart = p;
  const std::size_t budget = headerBlockLimit - block_.bytes;
  const char* const stop = static_cast<std::size_t>(end - p) > budget ? p + budget : end;
  auto consumed = [&] { return static_cast<std::size_t>(p - data); };

  // A state that ends with more input at hand falls through to the next, so an ordinary field
  // line costs one dispatch.
  while (p < stop) {
    switch (state_) {
      // request-line = method SP request-target SP HTTP-version CRLF ; method = token
      case State::Method: {
        const char* first = p;
        while (p < stop && chars::isToken(*p)) ++p;
        if (!appendHeld(head_.method, first, static_cast<std::size_t>(p - first)))
          return fail(RequestError::HeaderBlockTooLarge, consumed());
        if (p == stop) break;
        if (*p != ' ' || head_.method.empty()) {
          if (*p == '\r' || *p == '\n') return fail(RequestError::MalformedRequestLine, consumed());
          return fail(RequestError::InvalidMethod, consumed());
        }
        ++p;
        state_ = State::Target;
        if (p == stop) break;
        [[fallthrough]];
      }
      case State::Target: {
        const char* first = p;
        p = scan_ == Scan::Bulk ? scan::targetBulk(p, stop) : scan::targetPlain(p, stop);
        if (!appendHeld(head_.target, first, static_cast<std::size_t>(p - first)))
          return fail(RequestError::HeaderBlockTooLarge, consumed());
        if (p == stop) break;
        if (*p != ' ') return fail(RequestError::MalformedRequestLine, consumed());
        ++p;
        // Nearly every request line ends in one of two ways: take those whole.
        if (stop - p >= static_cast<std::ptrdiff_t>(commonVersionEnd.size()) &&
            std::memcmp(p, commonVersionEnd.data(), 7) == 0 && (p[7] == '1' || p[7] == '0') && p[8] == '\r' &&
            p[9] == '\n') {
          head_.versionMajor = 1;
          head_.versionMinor = static_cast<std::uint32_t>(p[7] - '0');
          p += commonVersionEnd.size();
          if (auto error = finishRequestLine()) return fail(*error, consumed());
          state_ = State::FieldStart;
          break;
        }
        state_ = State::VersionName;
        break;
      }
      // HTTP-version = "HTTP/" major "." minor, each number 0..1000000
      case State::VersionName:
        if (*p != versionName[block_.versionNameMatched]) return fail(RequestError::MalformedVersion, consumed());
        ++p;
        if (++block_.versionNameMatched == versionName.size()) state_ = State::VersionMajor;
        break;
      case State::VersionMajor:
      case State::VersionMinor: {
        char c = *p;
        if (ascii::isDigit(c)) {
          block_.versionDigits = block_.versionDigits * 10 + static_cast<std::uint32_t>(c - '0');
          if (block_.versionDigits > maxVersionNumber) return fail(RequestError::MalformedVersion, consumed());
          ++block_.versionDigitCount;
          ++p;
          break;
        }
        bool haveDigits = block_.versionDigitCount > 0;
        if (state_ == State::VersionMajor && c == '.' && haveDigits) {
          head_.versionMajor = block_.versionDigits;
          block_.versionDigits = 0;
          block_.versionDigitCount = 0;
          state_ = State::VersionMinor;
          ++p;
          break;
        }
        if (state_ == State::VersionMinor && c == '\r' && haveDigits) {
          head_.versionMinor = block_.versionDigits;
          state_ = State::RequestLineLf;
          ++p;
          break;
        }
        if (c == '\r' || c == '\n') return fail(RequestError::MalformedRequestLine, consumed());
        return fail(RequestError::MalformedVersion, consumed());
      }
      case State::RequestLineLf:
        if (*p != '\n') return fail(RequestError::MalformedRequestLine, consumed());
        ++p;
        if (auto error = finishRequestLine()) return fail(*error, consumed());
        state_ = State::FieldStart;
        break;

      // field-line = field-name ":" OWS field-value OWS ; the block ends with an empty line
      case State::FieldStart: {
        char c = *p;
        if (c == '\r') {
          ++p;
          state_ = State::BlockEndLf;
          break;
        }
        if (c == '\n' || isBlank(c)) {
          // A bare LF, a folded line or white space before the first field.
          return fail(RequestError::MalformedHeaderLine, consumed());
        }
        beginField();
        state_ = State::FieldName;
        [[fallthrough]];
      }
      case State::FieldName: {
        const char* first = p;
        p = scan_ == Scan::Bulk ? scan::tokenBulk(p, stop) : scan::tokenPlain(p, stop);
        // Only a name short enough to be one of the few known ones is kept, as received: its
        // case is folded when it is compared.
        // A name that arrived whole, with a few more bytes behind it, is compared where it is.
        const auto length = static_cast<std::size_t>(p - first);
        const bool inPlace = field_.nameLength == 0 && p != stop && *p == ':' && stop - first >= 24;
        if (field_.nameLength + length > sizeof field_.name) {
          field_.nameTooLong = true;
        } else {
          if (!inPlace) std::memcpy(field_.name + field_.nameLength, first, length);
          field_.nameLength = static_cast<std::uint8_t>(field_.nameLength + length);
        }
        if (p == stop) break;
        char c = *p;
        if (c != ':') {
          if (c == '\r' || c == '\n') return fail(RequestError::MalformedHeaderLine, consumed());
          field_.nameInvalid = true;  // white space before the colon, or any other non-token byte
          ++p;
          break;
        }
        ++p;
        endFieldName(inPlace ? first : field_.name);
        state_ = State::FieldValueLead;
        if (p == stop) break;
        [[fallthrough]];
      }
      case State::FieldValueLead:
        while (p < stop && isBlank(*p)) ++p;
        if (p == stop) break;
        state_ = State::FieldValue;
        [[fallthrough]];
      case State::FieldValue: {
        if (field_.kind == Field::Other) {
          p = scan_ == Scan::Bulk ? scan::fieldValueBulk(p, stop) : scan::fieldValuePlain(p, stop);
        } else {
          const char* first = p;
          p = scan_ == Scan::Bulk ? scan::fieldValueBulk(p, stop) : scan::fieldValuePlain(p, stop);
          fieldValueBytes(first, p);
        }
        if (p == stop) break;
        char c = *p++;
        if (c == '\r' && p < stop && *p == '\n') {
          // The usual line end, taken at once.
          ++p;
          endField();
          state_ = State::FieldStart;
        } else if (c == '\r') {
          state_ = State::FieldValueCr;
        } else if (c == '\n') {
          return fail(RequestError::MalformedHeaderLine, consumed());
        } else {
          block_.invalidValue = true;
          fieldValueByte(c);
        }
        break;
      }
      case State::FieldValueCr:
        if (*p == '\n') {
          ++p;
          endField();
          state_ = State::FieldStart;
        } else {
          // A CR inside the value rather than a line end.
          block_.invalidValue = true;
          fieldValueByte('\r');
          state_ = State::FieldValue;
        }
        break;
      case State::BlockEndLf:
        if (*p != '\n') return fail(RequestError::MalformedHeaderLine, consumed());
        ++p;
        block_.bytes += static_cast<std::size_t>(p - blockStart);
        return finishBlock(consumed());
      case State::SkipLineBreaks:
      case State::Done:
        return fail(RequestError::MalformedRequestLine, consumed());
    }
  }

  block_.bytes += static_cast<std::size_t>(p - blockStart);
  if (stop < end) return fail(RequestError::HeaderBlockTooLarge, consumed());
  return {ParseStatus::NeedMore, size, {}};
}

std::optional<RequestError> RequestParser::finishRequestLine() noexcept {
  // A percent-encoded path is decoded into a copy of up to the target's size: charged first.
  const std::string& target = head_.target;
  if (holdsPercent(target) && head_.parsedTarget.decoded.capacity() < target.size() &&
      !charge_.hold(heldBytes() - head_.parsedTarget.decoded.capacity() + target.size()))
    return RequestError::HeaderBlockTooLarge;
  const bool valid = parseRequestTarget(target, sameText(head_.method, "CONNECT"), head_.parsedTarget);
  charge_.hold(heldBytes());
  if (!valid) return RequestError::InvalidTarget;
  return std::nullopt;
}

void RequestParser::beginField() noexcept {
  block_.anyField = true;
  field_ = {};
}

void RequestParser::endFieldName(const char* name) noexcept {
  if (field_.nameInvalid || (field_.nameLength == 0 && !field_.nameTooLong)) {
    block_.invalidName = true;
    return;
  }
  if (field_.nameTooLong) return;
  Field kind = knownFieldOf(name, field_.nameLength);
  if (kind == Field::Expect && block_.expectSeen) kind = Field::Other;  // only the first Expect header counts
  field_.kind = kind;
}

void RequestParser::fieldValueBytes(const char* first, const char* last) noexcept {
  if (field_.kind != Field::Host) {
    for (; first < last; ++first) fieldValueByte(*first);
    return;
  }
  // The one known field whose values are long and common, judged as fieldValueByte would.
  for (; first < last; ++first) {
    const char c = *first;
    if (isBlank(c)) {
      if (field_.valueHasContent) field_.valuePendingBlank = true;
      continue;
    }
    if (field_.valuePendingBlank || !chars::isHostByte(c)) field_.valueBad = true;
    field_.valuePendingBlank = false;
    field_.valueHasContent = true;
  }
}

// Values are judged as if trimmed of blanks and tabs at both ends: blanks count only once
// more content follows them.
void RequestParser::fieldValueByte(char c) noexcept {
  if (isBlank(c)) {
    if (field_.valueHasContent) field_.valuePendingBlank = true;
    if (field_.kind == Field::Connection || field_.kind == Field::Expect) endToken();
    return;
  }
  bool afterInnerBlank = field_.valuePendingBlank;
  field_.valuePendingBlank = false;
  field_.valueHasContent = true;
  switch (field_.kind) {
    case Field::Host:
      if (afterInnerBlank || !chars::isHostByte(c)) field_.valueBad = true;
      break;
    case Field::ContentLength:
      if (afterInnerBlank || !ascii::isDigit(c)) {
        field_.valueBad = true;
      } else if (!field_.valueBad) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (field_.number > (maxContentLength - digit) / 10) {
          field_.valueBad = true;
        } else {
          field_.number = field_.number * 10 + digit;
          ++field_.digits;
        }
      }
      break;
    case Field::TransferEncoding:
      if (afterInnerBlank || field_.chunkedMatched >= chunkedCoding.size() ||
          ascii::toLower(c) != chunkedCoding[field_.chunkedMatched]) {
        field_.valueBad = true;
      } else {
        ++field_.chunkedMatched;
      }
      break;
    case Field::Connection:
    case Field::Expect:
      if (c == ',') {
        endToken();
      } else if (field_.token.length < sizeof field_.token.piece) {
        field_.token.piece[field_.token.length++] = ascii::toLower(c);
      } else {
        field_.token.tooLong = true;
      }
      break;
    case Field::Other:
      break;
  }
}

void RequestParser::endToken() noexcept {
  if (field_.token.length > 0 && !field_.token.tooLong) {
    std::string_view piece(field_.token.piece, field_.token.length);
    if (field_.kind == Field::Connection) {
      if (piece == "close") head_.connectionClose = true;
      if (piece == "keep-alive") head_.connectionKeepAlive = true;
    } else if (field_.kind == Field::Expect && piece == "100-continue") {
      head_.expectContinue = true;
    }
  }
  field_.token = {};
}

void RequestParser::endField() noexcept {
  switch (field_.kind) {
    case Field::Host:
      ++block_.hostCount;
      if (field_.valueBad) block_.hostValid = false;
      break;
    case Field::ContentLength: {
      bool bad = field_.valueBad || field_.digits == 0;
      if (block_.contentLengthCount == 0) {
        block_.contentLengthInvalid = bad;
        head_.contentLength = field_.number;
        block_.contentLengthDigits = field_.digits;
      } else if (bad) {
        block_.contentLengthInvalid = true;
      } else if (field_.number != head_.contentLength || field_.digits != block_.contentLengthDigits) {
        block_.contentLengthConflict = true;  // differs as text, "05" against "5" included
      }
      ++block_.contentLengthCount;
      break;
    }
    case Field::TransferEncoding:
      ++block_.transferEncodingCount;
      block_.transferEncodingChunked = !field_.valueBad && field_.chunkedMatched == chunkedCoding.size();
      break;
    case Field::Connection:
      endToken();
      break;
    case Field::Expect:
      endToken();
      block_.expectSeen = true;
      if (!head_.expectContinue && field_.valueHasContent) head_.expectOther = true;
      break;
    case Field::Other:
      break;
  }
}

// The checks below come in the order of precedence between answers: a block with several
// faults gets the answer of the first check it fails, so moving a check changes what the peer
// is told (two Host headers before a bad transfer coding, before a bad Content-Length, before
// the version, the missing or malformed Host, and last the bad field names and values).
ParseResult RequestParser::finishBlock(std::size_t consumed) noexcept {
  state_ = State::Done;
  const bool atLeast11 = head_.atLeast11();
  if (block_.hostCount > 1) return fail(RequestError::DuplicateHost, consumed);

  // HTTP/1.0 has no transfer codings: the header is dropped there and Content-Length decides.
  bool chunked = false;
  if (block_.transferEncodingCount > 0 && atLeast11) {
    if (block_.transferEncodingCount != 1 || !block_.transferEncodingChunked)
      return fail(RequestError::UnsupportedTransferEncoding, consumed);
    chunked = true;
  }
  head_.transferEncodingDropped = block_.transferEncodingCount > 0 && !atLeast11;
  if (block_.contentLengthCount > 0) {
    if (block_.contentLengthInvalid) return fail(RequestError::InvalidContentLength, consumed);
    if (block_.contentLengthConflict) return fail(RequestError::ConflictingContentLength, consumed);
    if (chunked) return fail(RequestError::ContentLengthWithChunked, consumed);
  }
  if (chunked) {
    head_.framing = BodyFraming::Chunked;
  } else if (block_.contentLengthCount > 0 && head_.contentLength > 0) {
    head_.framing = BodyFraming::ContentLength;
  }

  const bool preface = sameText(head_.method, "PRI") && sameText(head_.target, "*") && head_.versionMajor == 2 &&
                       head_.versionMinor == 0;
  if (head_.versionMajor != 1 && !preface) return fail(RequestError::UnsupportedVersion, consumed);
  const bool bareUpgrade = preface && !block_.anyField;
  if (atLeast11 && block_.hostCount == 0 && !bareUpgrade && !sameText(head_.method, "CONNECT"))
    return fail(RequestError::MissingHost, consumed);
  if (block_.hostCount == 1 && !block_.hostValid) return fail(RequestError::MalformedHost, consumed);
  if (block_.invalidName) return fail(RequestError::InvalidHeaderName, consumed);
  if (block_.invalidValue) return fail(RequestError::InvalidHeaderValue, consumed);
  return {ParseStatus::Complete, consumed, {}};
}

}  // namespace kestrin::http
