#include "platform/http/request_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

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
  state_ = afterPost ? State::SkipLineBreaks : State::Method;
  lineBreaksToSkip_ = 4;
  versionNameMatched_ = 0;
  versionDigits_ = 0;
  versionDigitCount_ = 0;
  blockBytes_ = 0;
  hostCount_ = 0;
  hostValid_ = true;
  contentLengthCount_ = 0;
  contentLengthInvalid_ = contentLengthConflict_ = false;
  contentLengthDigits_ = 0;
  transferEncodingCount_ = 0;
  transferEncodingChunked_ = false;
  expectSeen_ = anyField_ = invalidName_ = invalidValue_ = false;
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
  const std::size_t budget = headerBlockLimit - blockBytes_;
  const char* const stop = static_cast<std::size_t>(end - p) > budget ? p + budget : end;
  auto consumed = [&] { return static_cast<std::size_t>(p - data); };

  while (p < stop) {
    switch (state_) {
      // request-line = method SP request-target SP HTTP-version CRLF ; method = token
      case State::Method: {
        const char* first = p;
        while (p < stop && chars::isToken(*p)) ++p;
        if (!appendHeld(head_.method, first, static_cast<std::size_t>(p - first)))
          return fail(RequestError::HeaderBlockTooLarge, consumed());
        if (p == stop) break;
        if (*p == ' ' && !head_.method.empty()) {
          ++p;
          state_ = State::Target;
        } else if (*p == '\r' || *p == '\n') {
          return fail(RequestError::MalformedRequestLine, consumed());
        } else {
          return fail(RequestError::InvalidMethod, consumed());
        }
        break;
      }
      case State::Target: {
        const char* first = p;
        while (p < stop && *p != ' ' && *p != '\r' && *p != '\n') ++p;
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
        if (*p != versionName[versionNameMatched_]) return fail(RequestError::MalformedVersion, consumed());
        ++p;
        if (++versionNameMatched_ == versionName.size()) state_ = State::VersionMajor;
        break;
      case State::VersionMajor:
      case State::VersionMinor: {
        char c = *p;
        if (ascii::isDigit(c)) {
          versionDigits_ = versionDigits_ * 10 + static_cast<std::uint32_t>(c - '0');
          if (versionDigits_ > maxVersionNumber) return fail(RequestError::MalformedVersion, consumed());
          ++versionDigitCount_;
          ++p;
          break;
        }
        bool haveDigits = versionDigitCount_ > 0;
        if (state_ == State::VersionMajor && c == '.' && haveDigits) {
          head_.versionMajor = versionDigits_;
          versionDigits_ = 0;
          versionDigitCount_ = 0;
          state_ = State::VersionMinor;
          ++p;
          break;
        }
        if (state_ == State::VersionMinor && c == '\r' && haveDigits) {
          head_.versionMinor = versionDigits_;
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
        } else if (c == '\n' || isBlank(c)) {
          // A bare LF, a folded line or white space before the first field.
          return fail(RequestError::MalformedHeaderLine, consumed());
        } else {
          beginField();
          state_ = State::FieldName;
        }
        break;
      }
      case State::FieldName: {
        while (p < stop && chars::isToken(*p)) {
          if (nameLength_ < sizeof name_) {
            name_[nameLength_++] = ascii::toLower(*p);
          } else {
            nameTooLong_ = true;
          }
          ++p;
        }
        if (p == stop) break;
        char c = *p;
        if (c == ':') {
          ++p;
          endFieldName();
          state_ = State::FieldValueLead;
        } else if (c == '\r' || c == '\n') {
          return fail(RequestError::MalformedHeaderLine, consumed());
        } else {
          nameInvalid_ = true;  // white space before the colon, or any other non-token byte
          ++p;
        }
        break;
      }
      case State::FieldValueLead:
        while (p < stop && isBlank(*p)) ++p;
        if (p < stop) state_ = State::FieldValue;
        break;
      case State::FieldValue: {
        if (field_ == Field::Other) {
          while (p < stop && chars::isFieldValueByte(*p)) ++p;
        } else {
          while (p < stop && chars::isFieldValueByte(*p)) fieldValueByte(*p++);
        }
        if (p == stop) break;
        char c = *p++;
        if (c == '\r') {
          state_ = State::FieldValueCr;
        } else if (c == '\n') {
          return fail(RequestError::MalformedHeaderLine, consumed());
        } else {
          invalidValue_ = true;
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
          invalidValue_ = true;
          fieldValueByte('\r');
          state_ = State::FieldValue;
        }
        break;
      case State::BlockEndLf:
        if (*p != '\n') return fail(RequestError::MalformedHeaderLine, consumed());
        ++p;
        blockBytes_ += static_cast<std::size_t>(p - blockStart);
        return finishBlock(consumed());
      case State::SkipLineBreaks:
      case State::Done:
        return fail(RequestError::MalformedRequestLine, consumed());
    }
  }

  blockBytes_ += static_cast<std::size_t>(p - blockStart);
  if (stop < end) return fail(RequestError::HeaderBlockTooLarge, consumed());
  return {ParseStatus::NeedMore, size, {}};
}

std::optional<RequestError> RequestParser::finishRequestLine() noexcept {
  // A percent-encoded path is decoded into a copy of up to the target's size: charged first.
  const std::string& target = head_.target;
  if (target.find('%') != std::string::npos && head_.parsedTarget.decoded.capacity() < target.size() &&
      !charge_.hold(heldBytes() - head_.parsedTarget.decoded.capacity() + target.size()))
    return RequestError::HeaderBlockTooLarge;
  const bool valid = parseRequestTarget(target, head_.method == "CONNECT", head_.parsedTarget);
  charge_.hold(heldBytes());
  if (!valid) return RequestError::InvalidTarget;
  return std::nullopt;
}

void RequestParser::beginField() noexcept {
  anyField_ = true;
  field_ = Field::Other;
  nameLength_ = 0;
  nameTooLong_ = nameInvalid_ = false;
  valueHasContent_ = valuePendingBlank_ = valueBad_ = false;
  number_ = 0;
  digits_ = 0;
  chunkedMatched_ = 0;
  token_ = {};
}

void RequestParser::endFieldName() noexcept {
  if (nameInvalid_ || nameLength_ == 0) {
    invalidName_ = true;
    return;
  }
  if (nameTooLong_) return;
  // The length alone rules out all but one candidate.
  const std::string_view name(name_, nameLength_);
  switch (nameLength_) {
    case 4:
      if (name == "host") field_ = Field::Host;
      break;
    case 6:
      if (name == "expect" && !expectSeen_) field_ = Field::Expect;  // only the first Expect header counts
      break;
    case 10:
      if (name == "connection") field_ = Field::Connection;
      break;
    case 14:
      if (name == "content-length") field_ = Field::ContentLength;
      break;
    case 17:
      if (name == "transfer-encoding") field_ = Field::TransferEncoding;
      break;
    default:
      break;
  }
}

// Values are judged as if trimmed of blanks and tabs at both ends: blanks count only once
// more content follows them.
void RequestParser::fieldValueByte(char c) noexcept {
  if (isBlank(c)) {
    if (valueHasContent_) valuePendingBlank_ = true;
    if (field_ == Field::Connection || field_ == Field::Expect) endToken();
    return;
  }
  bool afterInnerBlank = valuePendingBlank_;
  valuePendingBlank_ = false;
  valueHasContent_ = true;
  switch (field_) {
    case Field::Host:
      if (afterInnerBlank || !chars::isHostByte(c)) valueBad_ = true;
      break;
    case Field::ContentLength:
      if (afterInnerBlank || !ascii::isDigit(c)) {
        valueBad_ = true;
      } else if (!valueBad_) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (number_ > (maxContentLength - digit) / 10) {
          valueBad_ = true;
        } else {
          number_ = number_ * 10 + digit;
          ++digits_;
        }
      }
      break;
    case Field::TransferEncoding:
      if (afterInnerBlank || chunkedMatched_ >= chunkedCoding.size() ||
          ascii::toLower(c) != chunkedCoding[chunkedMatched_]) {
        valueBad_ = true;
      } else {
        ++chunkedMatched_;
      }
      break;
    case Field::Connection:
    case Field::Expect:
      if (c == ',') {
        endToken();
      } else if (token_.length < sizeof token_.piece) {
        token_.piece[token_.length++] = ascii::toLower(c);
      } else {
        token_.tooLong = true;
      }
      break;
    case Field::Other:
      break;
  }
}

void RequestParser::endToken() noexcept {
  if (token_.length > 0 && !token_.tooLong) {
    std::string_view piece(token_.piece, token_.length);
    if (field_ == Field::Connection) {
      if (piece == "close") head_.connectionClose = true;
      if (piece == "keep-alive") head_.connectionKeepAlive = true;
    } else if (field_ == Field::Expect && piece == "100-continue") {
      head_.expectContinue = true;
    }
  }
  token_ = {};
}

void RequestParser::endField() noexcept {
  switch (field_) {
    case Field::Host:
      ++hostCount_;
      if (valueBad_) hostValid_ = false;
      break;
    case Field::ContentLength: {
      bool bad = valueBad_ || digits_ == 0;
      if (contentLengthCount_ == 0) {
        contentLengthInvalid_ = bad;
        head_.contentLength = number_;
        contentLengthDigits_ = digits_;
      } else if (bad) {
        contentLengthInvalid_ = true;
      } else if (number_ != head_.contentLength || digits_ != contentLengthDigits_) {
        contentLengthConflict_ = true;  // differs as text, "05" against "5" included
      }
      ++contentLengthCount_;
      break;
    }
    case Field::TransferEncoding:
      ++transferEncodingCount_;
      transferEncodingChunked_ = !valueBad_ && chunkedMatched_ == chunkedCoding.size();
      break;
    case Field::Connection:
      endToken();
      break;
    case Field::Expect:
      endToken();
      expectSeen_ = true;
      if (!head_.expectContinue && valueHasContent_) head_.expectOther = true;
      break;
    case Field::Other:
      break;
  }
}

ParseResult RequestParser::finishBlock(std::size_t consumed) noexcept {
  state_ = State::Done;
  const bool atLeast11 = head_.atLeast11();
  if (hostCount_ > 1) return fail(RequestError::DuplicateHost, consumed);

  // HTTP/1.0 has no transfer codings: the header is dropped there and Content-Length decides.
  bool chunked = false;
  if (transferEncodingCount_ > 0 && atLeast11) {
    if (transferEncodingCount_ != 1 || !transferEncodingChunked_)
      return fail(RequestError::UnsupportedTransferEncoding, consumed);
    chunked = true;
  }
  if (contentLengthCount_ > 0) {
    if (contentLengthInvalid_) return fail(RequestError::InvalidContentLength, consumed);
    if (contentLengthConflict_) return fail(RequestError::ConflictingContentLength, consumed);
    if (chunked) return fail(RequestError::ContentLengthWithChunked, consumed);
  }
  if (chunked) {
    head_.framing = BodyFraming::Chunked;
  } else if (contentLengthCount_ > 0 && head_.contentLength > 0) {
    head_.framing = BodyFraming::ContentLength;
  }

  const bool preface = head_.method == "PRI" && head_.target == "*" && head_.versionMajor == 2 &&
                       head_.versionMinor == 0;
  if (head_.versionMajor != 1 && !preface) return fail(RequestError::UnsupportedVersion, consumed);
  const bool bareUpgrade = preface && !anyField_;
  if (atLeast11 && hostCount_ == 0 && !bareUpgrade && head_.method != "CONNECT")
    return fail(RequestError::MissingHost, consumed);
  if (hostCount_ == 1 && !hostValid_) return fail(RequestError::MalformedHost, consumed);
  if (invalidName_) return fail(RequestError::InvalidHeaderName, consumed);
  if (invalidValue_) return fail(RequestError::InvalidHeaderValue, consumed);
  return {ParseStatus::Complete, consumed, {}};
}

}  // namespace kestrin::http
