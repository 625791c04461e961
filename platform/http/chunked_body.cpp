#include "platform/http/chunked_body.hpp"

#include "platform/http/char_classes.hpp"

namespace kestrin::http {

void ChunkedBodyReader::reset(std::uint64_t dataLimit) noexcept {
  state_ = State::Size;
  dataLimit_ = dataLimit;
  decoded_ = chunkSize_ = chunkLeft_ = 0;
  sizeLineBytes_ = trailerBytes_ = 0;
  sizeHasDigits_ = false;
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF ; chunk-size = 1*HEXDIG
// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// trailer-section = *( field-line CRLF )
ChunkedBodyReader::Result ChunkedBodyReader::feed(const char* data, std::size_t size) noexcept {
  std::size_t i = 0;
  auto malformed = [&] { return Result{Status::Malformed, i}; };
  while (i < size) {
    if (state_ == State::Data) {
      std::uint64_t take = chunkLeft_ < size - i ? chunkLeft_ : size - i;
      i += static_cast<std::size_t>(take);
      chunkLeft_ -= take;
      if (chunkLeft_ == 0) state_ = State::DataCr;
      continue;
    }
    if (state_ == State::Done) return {Status::Done, i};
    char c = data[i++];
    // Each line kind has its own bound; the CRLF after chunk data is fixed and needs none.
    if (state_ <= State::SizeLf) {
      if (++sizeLineBytes_ > sizeLineLimit) return {Status::TooLarge, i};
    } else if (state_ >= State::TrailerStart) {
      if (++trailerBytes_ > trailerSectionLimit) return {Status::TooLarge, i};
    }
    switch (state_) {
      case State::Size: {
        int digit = text::ascii::hexValue(c);
        if (digit >= 0) {
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
          sizeHasDigits_ = true;
          // Checked per digit, so the size can never overflow.
          if (chunkSize_ > dataLimit_ - decoded_) return {Status::TooLarge, i};
        } else if (!sizeHasDigits_) {
          return malformed();
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return malformed();
        }
        break;
      }
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (!chars::isFieldValueByte(c)) {
          return malformed();
        }
        break;
      case State::SizeLf:
        if (c != '\n') return malformed();
        decoded_ += chunkSize_;
        chunkLeft_ = chunkSize_;
        sizeHasDigits_ = false;
        chunkSize_ = 0;
        sizeLineBytes_ = 0;
        state_ = chunkLeft_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::DataCr:
        if (c != '\r') return malformed();
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return malformed();
        state_ = State::Size;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLf;
        } else if (chars::isToken(c)) {
          state_ = State::TrailerName;
        } else {
          return malformed();
        }
        break;
      case State::TrailerName:
        if (c == ':') {
          state_ = State::TrailerValue;
        } else if (!chars::isToken(c)) {
          return malformed();
        }
        break;
      case State::TrailerValue:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (!chars::isFieldValueByte(c)) {
          return malformed();
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return malformed();
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') return malformed();
        state_ = State::Done;
        return {Status::Done, i};
      case State::Data:
      case State::Done:
        break;  // handled before a byte is taken
    }
  }
  return {Status::NeedMore, i};
}

}  // namespace kestrin::http
