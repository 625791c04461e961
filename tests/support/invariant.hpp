#pragma once
// The checks the fuzz targets and the shared exchange driver make as they go.
#include <cstdio>
#include <cstdlib>

namespace kestrin::test_support {

// A broken invariant is a finding: abort, so that libFuzzer keeps the input, a replayed
// regression input fails its test and a unit test fails with the check that broke.
[[noreturn]] inline void invariantFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace kestrin::test_support

#define CHECK_INVARIANT(condition) \
  ((condition) ? static_cast<void>(0) : ::kestrin::test_support::invariantFailed(#condition, __FILE__, __LINE__))
