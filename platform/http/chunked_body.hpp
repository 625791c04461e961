#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrin::http {

// Reads past a chunked request body without keeping any of it, counting the decoded bytes.
class ChunkedBodyReader {
 public:
  enum class Status : std::uint8_t {
    NeedMore,
    Done,       // the last chunk and the trailer section have been read
    TooLarge,   // the body holds more than the allowed number of data bytes
    Malformed,  // the framing is broken: the rest of the stream cannot be trusted
  };
  struct Result {
    Status status;
    std::size_t consumed;
  };

  // Chunk-size lines, extensions and trailers together may take this many bytes.
  static constexpr std::size_t overheadLimit = 64 * 1024;

  // Starts a new body; it is too large once its data exceeds dataLimit bytes.
  void reset(std::uint64_t dataLimit) noexcept;
  Result feed(const char* data, std::size_t size) noexcept;

 private:
  enum class State : std::uint8_t {
    Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerName, TrailerValue, TrailerLf,
    FinalLf, Done,
  };
  State state_ = State::Size;
  std::uint64_t dataLimit_ = 0;
  std::uint64_t decoded_ = 0;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t chunkLeft_ = 0;
  std::size_t overhead_ = 0;
  bool sizeHasDigits_ = false;
};

}  // namespace kestrin::http
