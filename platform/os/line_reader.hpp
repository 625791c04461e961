#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/byte_source.hpp"

namespace kestrin::os {

// Splits a byte source into lines through a fixed buffer of 4096 bytes.
//
// Only a line feed ends a line; it is not part of the line, nor is a carriage return directly
// before it. Any other carriage return, and any NUL byte, is ordinary data. The last line
// needs no line feed. A line that does not fit the buffer is handed out in pieces of exactly
// 4096 bytes, each reported as a line of its own; a piece whose last byte would be a carriage
// return stops one byte short, so a CR LF pair split by the boundary still ends the line
// cleanly. A line whose length is a multiple of 4096 therefore ends with an empty piece.
class LineReader {
 public:
  enum class Status { Line, EndOfFile, Failed };

  static constexpr size_t bufferSize = 4096;

  // The source must outlive the reader.
  explicit LineReader(ByteSource& source) noexcept : source_(source) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets piece to the next line or piece of a line and returns Line; the view points into the
  // reader's buffer and stays valid until the next call. Returns EndOfFile once the data is
  // used up, Failed after a read error; both repeat on later calls, and leave piece empty.
  // Bytes read before an error are still handed out first.
  Status readLine(std::string_view& piece);

  // After Failed: "read PATH: " and the system's message. Empty otherwise.
  std::string errorText() const;

 private:
  enum class SourceState { Open, Ended, Failed };

  // Moves the unread bytes to the front of the buffer and reads once into the free space.
  void fill();

  ByteSource& source_;
  std::array<char, bufferSize> buffer_{};
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  SourceState state_ = SourceState::Open;
  int error_ = 0;
};

}  // namespace kestrin::os
