#pragma once
// A Windows service's log file: appended to, and renamed aside once it would grow past its limit.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::os {

class RotatingLogFile {
 public:
  // At 10 MiB the file is renamed to its name with ".1" added (replacing an older one) and a new
  // one begun, so the log never takes more than twice that.
  static constexpr std::uint64_t defaultLimit = 10 * 1024 * 1024;

  RotatingLogFile(std::wstring path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Opens (or creates) the file for appending. False when it cannot be opened.
  bool open() noexcept;

  // Appends the lines (whole ones) in one write, first rotating when they would take the file
  // past the limit. A file that cannot be renamed (a reader holds it without sharing deletion)
  // is written on and rotated at a later write. False when the lines were not written.
  bool write(std::string_view lines) noexcept;

  // The open file's handle (a HANDLE), for standard error to be pointed at.
  void* handle() const noexcept { return handle_; }

 private:
  bool rotate() noexcept;

  std::wstring path_;
  std::uint64_t limit_;
  void* handle_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace kestrin::os
