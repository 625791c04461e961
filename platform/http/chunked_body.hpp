#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrin::http {

// Reads past a chunked request body without keeping any of it, counting the decoded bytes.
//
// Framing is bounded per line, never in total, so that the number and sizes of the chunks never
// matter: only a body whose data is over its limit, or a line past its bound, is too large. Every
// chunk but the last carries at least one data byte, so the framing a body can make the reader go
// through grows only with its data: at most sizeLineLimit + 2 bytes per data byte, plus the last
// chunk's line and the trailer section.
class ChunkedBodyReader {
 public:
  enum class Status : std::uint8_t {
    NeedMore,
    Done,       // the last chunk and the trailer section have been read
    TooLarge,   // more data bytes than allowed, or a chunk-size line or trailer section past its bound
    Malformed,  // the framing is broken: the rest of the stream cannot be trusted
  };
  struct Result {
    Status status;
    std::size_t consumed;
  };

  // A chunk-size line, its extensions and line end included, may take this many bytes.
  static constexpr std::size_t sizeLineLimit = 4096;
  // The trailer section after the last chunk, its field lines and the final empty line included.
  static constexpr std::size_t trailerSectionLimit = 64 * 1024;

  // Starts a new body; it is too large once its data exceeds dataLimit bytes.
  void reset(std::uint64_t dataLimit) noexcept;
  Result feed(const char* data, std::size_t size) noexcept;

 private:
  // In the order they come in a body; feed() tells the line kinds apart by that order.
  enum class State : std::uint8_t {
    Size, Extension, SizeLf,                                     // a chunk-size line
    Data, DataCr, DataLf,                                        // chunk data and its line end
    TrailerStart, TrailerName, TrailerValue, TrailerLf, FinalLf,  // the trailer section
    Done,
  };
  State state_ = State::Size;
  std::uint64_t dataLimit_ = 0;
  std::uint64_t decoded_ = 0;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t chunkLeft_ = 0;
  std::size_t sizeLineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sizeHasDigits_ = false;
};

}  // namespace kestrin::http
