// Which loop serves a new connection: the accepting one, unless another serves far fewer.
#include "platform/epoll/loop_choice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrin::server {
namespace {

struct Case {
  const char* name;
  std::vector<std::uint32_t> counts;
  std::size_t accepting;
  std::size_t chosen;
};

TEST(LoopChoice, KeepsItsConnectionUnlessAnotherLoopServesFarFewer) {
  static_assert(imbalanceToHandOver == 8);
  const Case cases[] = {
      {.name = "one loop", .counts = {100}, .accepting = 0, .chosen = 0},
      {.name = "all idle", .counts = {0, 0, 0}, .accepting = 1, .chosen = 1},
      {.name = "even", .counts = {20, 20}, .accepting = 0, .chosen = 0},
      {.name = "fewer, but not far fewer", .counts = {7, 0}, .accepting = 0, .chosen = 0},  // 2*0 + 8 > 7
      {.name = "just far enough", .counts = {8, 0}, .accepting = 0, .chosen = 1},  // 2*0 + 8 <= 8
      {.name = "twice and eight more", .counts = {28, 10}, .accepting = 0, .chosen = 1},  // 2*10 + 8 <= 28
      {.name = "one short of that", .counts = {27, 10}, .accepting = 0, .chosen = 0},
      {.name = "the fewest of several", .counts = {50, 30, 5, 9}, .accepting = 0, .chosen = 2},
      {.name = "the first of equal fewest", .counts = {50, 4, 4}, .accepting = 0, .chosen = 1},
      {.name = "a loop never hands to a busier one", .counts = {0, 100, 100}, .accepting = 0, .chosen = 0},
      {.name = "handing back to the first loop", .counts = {3, 40, 20}, .accepting = 1, .chosen = 0},
      // 2x + 8 overflows 32 bits:
      {.name = "counts near the top of their range", .counts = {0xFFFFFFFFu, 0x7FFFFFFFu}, .accepting = 0, .chosen = 0},
      {.name = "the top count against an idle loop", .counts = {0xFFFFFFFFu, 0}, .accepting = 0, .chosen = 1},
  };
  for (const Case& c : cases) {
    const auto countOf = [&c](std::size_t i) { return c.counts[i]; };
    EXPECT_EQ(loopForNewConnection(c.counts.size(), c.accepting, countOf), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::server
