#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/os/byte_source.hpp"

namespace kestrin::os {

// An open file, read sequentially. Move-only; the file is closed when the object goes.
class File final : public ByteSource {
 public:
  File() noexcept = default;
  ~File() override { close(); }
  File(File&& other) noexcept
      : native_(std::exchange(other.native_, closedHandle)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, closedHandle);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading only, shared with other readers and writers; never
  // creates it. The path goes to the system unchanged, so a relative path resolves against the
  // working directory. A directory opens too; its first read then fails. Closes any file held
  // before. On failure returns "open PATH: " and the system's message.
  std::optional<std::string> openForReading(const std::string& path);

  // Reads at most buffer.size() bytes from the current position; retries interrupted calls.
  ReadResult read(std::span<char> buffer) override;

  // Closes the file; does nothing when none is open.
  void close() noexcept;

  bool isOpen() const noexcept { return native_ != closedHandle; }
  // The path as passed to openForReading, kept after close for error texts.
  const std::string& path() const noexcept { return path_; }
  std::string_view sourceName() const noexcept override { return path_; }

 private:
  // A descriptor on POSIX, a HANDLE on Windows; -1 is "none" for both (it is the value of
  // INVALID_HANDLE_VALUE), so the header needs no system headers.
  static constexpr std::intptr_t closedHandle = -1;

  std::intptr_t native_ = closedHandle;
  std::string path_;
};

}  // namespace kestrin::os
