#include "platform/os/rotating_log_file.hpp"

#include <windows.h>

namespace kestrin::os {

namespace {

// Readers may hold the log open, and it may be renamed while this process writes it.
constexpr DWORD logSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openForAppending(const std::wstring& path) noexcept {
  return ::CreateFileW(path.c_str(), FILE_APPEND_DATA, logSharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

RotatingLogFile::~RotatingLogFile() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool RotatingLogFile::open() noexcept {
  HANDLE file = openForAppending(path_);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  size_ = ::GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = file;
  return true;
}

bool RotatingLogFile::write(std::string_view line) noexcept {
  if (handle_ == nullptr) return false;
  if (size_ > 0 && size_ + line.size() > limit_) rotate();
  // Appending: every write lands whole at the end, after any other writer's.
  DWORD written = 0;
  if (!::WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return false;
  size_ += written;
  return written == line.size();
}

bool RotatingLogFile::rotate() noexcept {
  const std::wstring aside = path_ + L".1";
  // Renamed while open (every handle to it shares deletion), so no line is lost in between.
  if (!::MoveFileExW(path_.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  HANDLE fresh = openForAppending(path_);
  if (fresh == INVALID_HANDLE_VALUE) return false;  // the renamed file takes the lines meanwhile
  ::CloseHandle(handle_);
  handle_ = fresh;
  size_ = 0;
  return true;
}

}  // namespace kestrin::os
