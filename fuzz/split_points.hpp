#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::fuzz {

// A small deterministic generator: the same input always gives the same split points, so a
// saved input replays exactly.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Piece lengths that cover size bytes: mostly short pieces (a byte or a few, as a slow peer
// sends them), now and then a long one.
inline std::vector<std::size_t> splitLengths(std::size_t size, std::uint64_t seed) {
  SplitMix random(seed);
  std::vector<std::size_t> lengths;
  std::size_t left = size;
  while (left > 0) {
    std::uint64_t r = random.next();
    std::size_t length;
    switch (r & 3) {
      case 0: length = 1; break;
      case 1: length = 1 + ((r >> 8) % 8); break;
      case 2: length = 1 + ((r >> 8) % 64); break;
      default: length = 1 + ((r >> 8) % 1024); break;
    }
    if (length > left) length = left;
    lengths.push_back(length);
    left -= length;
  }
  return lengths;
}

}  // namespace kestrin::fuzz
