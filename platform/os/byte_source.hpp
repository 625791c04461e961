#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace kestrin::os {

// The outcome of one read: some bytes, the end of the data, or a system error code.
struct ReadResult {
  enum class Kind { Data, EndOfFile, Error };

  Kind kind = Kind::EndOfFile;
  size_t bytes = 0;  // bytes placed in the buffer; non-zero only for Data
  int error = 0;     // the system's error code; set only for Error

  static constexpr ReadResult data(size_t count) noexcept { return {Kind::Data, count, 0}; }
  static constexpr ReadResult endOfFile() noexcept { return {Kind::EndOfFile, 0, 0}; }
  static constexpr ReadResult failure(int code) noexcept { return {Kind::Error, 0, code}; }
};

// Something that yields bytes in order, one read at a time: an open file, or bytes in memory
// in the tests. Readers are written against this so they can be tested without files.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills a prefix of buffer (never empty) with the next bytes. A source never reports Data
  // with zero bytes: it blocks until it has some, or reports the end or an error.
  virtual ReadResult read(std::span<char> buffer) = 0;

  // The name that read errors are reported under: for a file, its path as it was opened.
  virtual std::string_view sourceName() const noexcept = 0;
};

}  // namespace kestrin::os
