// Runs a fuzz target's entry function over saved inputs, without libFuzzer: every argument is a
// file or a folder of files (dot files skipped). Lets the normal test run replay the seeds and
// every input that once broke a target, with whatever compiler and sanitizers the build uses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/guarded_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replayFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The input ends where an inaccessible page begins, so that any read past its end faults,
  // with or without AddressSanitizer.
  // A page of its own: the exchange driver places each piece it feeds on the thread's.
  static kestrin::test_support::GuardedPage page;
  const char* placed = page.place({bytes.data(), bytes.size()});
  LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(placed), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code error;
    if (!std::filesystem::exists(arg, error)) continue;  // a target with no regression inputs yet
    if (!std::filesystem::is_directory(arg, error)) {
      ok = replayFile(arg) && ok;
      ++count;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(arg))
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      ok = replayFile(file) && ok;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}
