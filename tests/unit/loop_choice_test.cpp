// Which loop serves a new connection: the accepting one, unless another serves far fewer.
#include "platform/server/loop_choice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrin::http {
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
      {"one loop", {100}, 0, 0},
      {"all idle", {0, 0, 0}, 1, 1},
      {"even", {20, 20}, 0, 0},
      {"fewer, but not far fewer", {7, 0}, 0, 0},             // 2*0 + 8 > 7
      {"just far enough", {8, 0}, 0, 1},                      // 2*0 + 8 <= 8
      {"twice and eight more", {28, 10}, 0, 1},               // 2*10 + 8 <= 28
      {"one short of that", {27, 10}, 0, 0},
      {"the fewest of several", {50, 30, 5, 9}, 0, 2},
      {"the first of equal fewest", {50, 4, 4}, 0, 1},
      {"a loop never hands to a busier one", {0, 100, 100}, 0, 0},
      {"handing back to the first loop", {3, 40, 20}, 1, 0},
      {"counts near the top of their range", {0xFFFFFFFFu, 0x7FFFFFFFu}, 0, 0},  // 2x + 8 overflows 32 bits
      {"the top count against an idle loop", {0xFFFFFFFFu, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    const auto countOf = [&c](std::size_t i) { return c.counts[i]; };
    EXPECT_EQ(loopForNewConnection(c.counts.size(), c.accepting, countOf), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::http
