#pragma once
// Which event loop serves a new connection: the epoll server's rule, as a pure function.
#include <cstddef>
#include <cstdint>

namespace kestrin::server {

// A loop that serves twice as many connections as another, and this many more, passes new ones
// over to it: the kernel wakes whichever loop waits first, so a burst of connections could all
// land on one loop while the others sleep. Below that, each loop keeps what it accepts.
inline constexpr std::uint32_t imbalanceToHandOver = 8;

// The loop, of `loops`, that serves a connection accepted on loop `accepting`, where countOf(i)
// is how many connections loop i serves: the accepting loop itself, unless the loop serving the
// fewest (the first such, or the accepting one on a tie) serves so few that twice its count
// and imbalanceToHandOver more are at most the accepting loop's count. Each count is read once.
template <class CountOf>
constexpr std::size_t loopForNewConnection(std::size_t loops, std::size_t accepting, CountOf countOf) {
  const std::uint32_t mine = countOf(accepting);
  std::size_t least = accepting;
  std::uint32_t fewest = mine;
  for (std::size_t i = 0; i < loops; ++i) {
    if (i == accepting) continue;
    const std::uint32_t count = countOf(i);
    if (count < fewest) {
      least = i;
      fewest = count;
    }
  }
  return 2 * static_cast<std::uint64_t>(fewest) + imbalanceToHandOver <= mine ? least : accepting;
}

}  // namespace kestrin::server
