#include "platform/os/line_reader.hpp"

#include <cstring>

#include "platform/os/system_error_text.hpp"

namespace kestrin::os {

LineReader::Status LineReader::readLine(std::string_view& piece) {
  size_t searched = 0;  // unread bytes already known to hold no line feed
  for (;;) {
    const char* unread = buffer_.data() + start_;
    size_t pending = end_ - start_;
    if (const void* found = std::memchr(unread + searched, '\n', pending - searched)) {
      size_t length = static_cast<size_t>(static_cast<const char*>(found) - unread);
      start_ += length + 1;
      if (length > 0 && unread[length - 1] == '\r') --length;
      piece = std::string_view(unread, length);
      return Status::Line;
    }
    if (state_ != SourceState::Open) {
      if (pending == 0) {
        piece = {};
        return state_ == SourceState::Ended ? Status::EndOfFile : Status::Failed;
      }
      // The unterminated last line: delivered as it is, a trailing carriage return included.
      start_ = end_;
      piece = std::string_view(unread, pending);
      return Status::Line;
    }
    if (pending == bufferSize) {
      // Holding back a final carriage return lets the next piece see it beside its line feed.
      size_t length = unread[bufferSize - 1] == '\r' ? bufferSize - 1 : bufferSize;
      start_ += length;
      piece = std::string_view(unread, length);
      return Status::Line;
    }
    searched = pending;
    fill();
  }
}

void LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  ReadResult result = source_.read(std::span<char>(buffer_.data() + end_, bufferSize - end_));
  switch (result.kind) {
    case ReadResult::Kind::Data:
      // A source that reports no bytes would otherwise be asked again forever.
      if (result.bytes == 0) state_ = SourceState::Ended;
      end_ += result.bytes;
      break;
    case ReadResult::Kind::EndOfFile:
      state_ = SourceState::Ended;
      break;
    case ReadResult::Kind::Error:
      state_ = SourceState::Failed;
      error_ = result.error;
      break;
  }
}

std::string LineReader::errorText() const {
  if (state_ != SourceState::Failed) return {};
  std::string text = "read ";
  text.append(source_.sourceName()).append(": ").append(systemErrorText(error_));
  return text;
}

}  // namespace kestrin::os
