#pragma once
#include <string>

namespace kestrin::os {

// The operating system's message for an error code, with trailing carriage returns and line
// feeds removed. A code the system cannot describe gets "error N" (or "errno N" on POSIX forms
// that have no text), never an empty string.
std::string systemErrorText(int code);

// The code of the last failed system call on this thread (errno, or GetLastError on Windows).
int lastSystemError() noexcept;

}  // namespace kestrin::os
