#pragma once
#include <string_view>

namespace kestrin::os {

// Writes "panic: ", the error text and a line feed to standard error, then ends the process
// with exit status 2. Callers release what they hold (open files) before calling.
[[noreturn]] void panic(std::string_view errorText);

// Writes the error text as one stamped log line (once serving has begun, after the lines queued
// before it, waiting a few seconds at most), then ends the process with exit status 1.
[[noreturn]] void fatalLog(std::string_view errorText);

}  // namespace kestrin::os
