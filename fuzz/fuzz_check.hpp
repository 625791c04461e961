#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrin::fuzz {

// A broken invariant is a finding: abort so that libFuzzer keeps the input, and so that a
// replayed regression input fails its test.
[[noreturn]] inline void invariantFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace kestrin::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kestrin::fuzz::invariantFailed(#condition, __FILE__, __LINE__))
