#include "platform/os/file.hpp"

#include <string>
#include <utility>
#include <windows.h>

#include "platform/os/system_error_text.hpp"

namespace kestrin::os {

namespace {

HANDLE toHandle(std::intptr_t native) noexcept { return reinterpret_cast<HANDLE>(native); }

// The path as UTF-16 for CreateFileW; empty when the text is not valid UTF-8.
std::wstring widePath(const std::string& path) {
  if (path.empty()) return {};
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                     nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(),
                        length);
  return wide;
}

}  // namespace

std::optional<std::string> File::openForReading(const std::string& path) {
  close();
  path_ = path;
  if (path.find('\0') != std::string::npos) return "open " + path + ": " + systemErrorText(ERROR_INVALID_NAME);
  // Other processes may go on reading, writing, renaming or deleting the file while it is open.
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Backup semantics let a directory open, as it does on POSIX; its first ReadFile then fails.
  constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  std::wstring wide = widePath(path);
  HANDLE handle = wide.empty()
                      ? ::CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr)
                      : ::CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    int code = lastSystemError();  // before building the text can disturb it
    return "open " + path + ": " + systemErrorText(code);
  }
  native_ = reinterpret_cast<std::intptr_t>(handle);
  return std::nullopt;
}

ReadResult File::read(std::span<char> buffer) {
  if (!isOpen()) return ReadResult::failure(ERROR_INVALID_HANDLE);
  DWORD wanted = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!::ReadFile(toHandle(native_), buffer.data(), wanted, &got, nullptr)) {
    DWORD code = ::GetLastError();
    // The writing end of a pipe went away: that is the end of the data, not a failure.
    if (code == ERROR_BROKEN_PIPE) return ReadResult::endOfFile();
    return ReadResult::failure(static_cast<int>(code));
  }
  if (got == 0) return ReadResult::endOfFile();
  return ReadResult::data(got);
}

void File::close() noexcept {
  if (!isOpen()) return;
  ::CloseHandle(toHandle(std::exchange(native_, closedHandle)));
}

}  // namespace kestrin::os
