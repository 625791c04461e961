#include "platform/server/connection_output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/failing_memory_budget.hpp"

namespace kestrin::server {
namespace {

using http::MemoryBudget;
using net::IoResult;
using net::IoStatus;
constexpr std::size_t kib = 1024;

// Small figures: a few KiB waiting is charged, and 16 KiB is the most anything may hold.
constexpr MemoryBudget::Limits smallLimits{16 * kib, 0, 256, 64 * kib};

TEST(ConnectionOutputTest, WhatTheSocketTookLeavesNothingWaiting) {
  MemoryBudget budget(smallLimits);
  ConnectionOutput unsent(budget);
  const std::string out(8 * kib, 'a');
  ASSERT_TRUE(unsent.reserve(out.size(), 0));
  EXPECT_TRUE(unsent.keepUnsent({static_cast<std::uint32_t>(out.size()), IoStatus::Done}, out));
  EXPECT_FALSE(unsent.waiting());
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(ConnectionOutputTest, KeepsTheRestInOrderAndChargesIt) {
  struct Case {
    const char* name;
    IoResult put;
    std::string waiting;
  };
  const Case cases[] = {
      {"part went", {4, IoStatus::Done}, "efghij"},
      {"none went", {0, IoStatus::Done}, "abcdefghij"},
      {"no room", {0, IoStatus::WouldBlock}, "abcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(smallLimits);
    ConnectionOutput unsent(budget);
    const std::string out = "abcdefghij";
    ASSERT_TRUE(unsent.reserve(out.size(), 0));
    EXPECT_TRUE(unsent.keepUnsent(c.put, out));
    ASSERT_TRUE(unsent.waiting());
    EXPECT_EQ(unsent.pending(), c.waiting);
  }
  MemoryBudget budget(smallLimits);
  {
    ConnectionOutput unsent(budget);
    const std::string out(8 * kib, 'a');
    ASSERT_TRUE(unsent.reserve(out.size(), 0));
    EXPECT_TRUE(unsent.keepUnsent({kib, IoStatus::Done}, out));
    EXPECT_GE(budget.inUse(), 7 * kib - smallLimits.uncharged);
    EXPECT_EQ(budget.inUse(), unsent.charged());
    unsent.sent();
    EXPECT_FALSE(unsent.waiting());
    EXPECT_EQ(budget.inUse(), 0u);
    ASSERT_TRUE(unsent.reserve(out.size(), 0));
    EXPECT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, out));
  }
  EXPECT_EQ(budget.inUse(), 0u);  // given back with the connection
}

TEST(ConnectionOutputTest, AFailedSendKeepsNothing) {
  MemoryBudget budget(smallLimits);
  ConnectionOutput unsent(budget);
  EXPECT_FALSE(unsent.keepUnsent({0, IoStatus::Failed}, "abc"));
  EXPECT_FALSE(unsent.waiting());
}

TEST(ConnectionOutputTest, HeldInputIsACopyChargedBesideTheOutput) {
  MemoryBudget budget(smallLimits);
  ConnectionOutput unsent(budget);
  std::string input(4 * kib, 'i');
  input += "rest";
  ASSERT_TRUE(unsent.reserve(2 * kib, input.size()));
  ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, std::string(2 * kib, 'o')));
  const std::size_t outputAlone = budget.inUse();
  const char* held = unsent.holdInput(input.data(), input.size());
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held, input.data());
  input.assign(input.size(), 'x');  // the thread's read buffer is reused meanwhile
  EXPECT_EQ(std::string(held, 4 * kib + 4), std::string(4 * kib, 'i') + "rest");
  EXPECT_GT(budget.inUse(), outputAlone);
  EXPECT_GE(budget.inUse(), 2 * kib + 4 * kib - smallLimits.uncharged);  // both, beyond the uncharged part
  unsent.sent();
  EXPECT_GE(budget.inUse(), 4 * kib - smallLimits.uncharged);  // the input, still held
  unsent.releaseInput();
  EXPECT_EQ(budget.inUse(), 0u);
}

// Input held, then partly processed while the output waited again: what is left of it moves to
// the front of the same space, not through a new copy.
TEST(ConnectionOutputTest, InputAlreadyHeldIsRebasedInPlace) {
  MemoryBudget budget(smallLimits);
  ConnectionOutput unsent(budget);
  const std::string input = "first|second|third";
  ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, "answer"));
  const char* held = unsent.holdInput(input.data(), input.size());
  ASSERT_NE(held, nullptr);
  unsent.sent();
  ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, "answer to first"));
  const char* rest = held + 6;  // "first|" processed
  const char* rebased = unsent.holdInput(rest, input.size() - 6);
  EXPECT_EQ(rebased, held);
  EXPECT_EQ(std::string(rebased, input.size() - 6), "second|third");
  unsent.sent();
  ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, "answer to second"));
  EXPECT_EQ(std::string(unsent.holdInput(rebased + 7, 5), 5), "third");  // "second|" processed
}

// The budget is asked before the first byte, for the whole output and the input held beside it:
// what it cannot cover is refused with nothing sent and nothing charged.
TEST(ConnectionOutputTest, AReservationTheBudgetCannotCoverIsRefused) {
  struct Case {
    const char* name;
    std::size_t takenElsewhere;  // by other connections
    std::size_t output;
    std::size_t input;
    bool refuseNextTake;
  };
  const Case cases[] = {
      {"output beyond the budget", 0, 32 * kib, 0, false},
      {"output beyond the room left", 12 * kib, 8 * kib, 0, false},
      {"output fits alone, input beside it does not", 0, 8 * kib, 10 * kib, false},
      {"a take the budget refuses whatever is free", 0, kib, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking nothing elsewhere makes no take, so the first one counted is the reservation's.
    test_support::FailCount failures(c.refuseNextTake ? 1 : 0);
    test_support::FailingMemoryBudget budget(smallLimits, failures);
    http::MemoryCharge elsewhere(budget);
    ASSERT_TRUE(elsewhere.hold(c.takenElsewhere));
    const std::size_t before = budget.inUse();
    ConnectionOutput unsent(budget);
    EXPECT_FALSE(unsent.reserve(c.output, c.input));
    EXPECT_EQ(budget.inUse(), before);
    EXPECT_FALSE(unsent.waiting());
  }
}

TEST(ConnectionOutputTest, AReservationCoversAllThatMayWaitAndShrinksToWhatDoes) {
  MemoryBudget budget(smallLimits);
  {
    ConnectionOutput unsent(budget);
    const std::string out(8 * kib, 'a');
    ASSERT_TRUE(unsent.reserve(out.size(), 2 * kib));
    EXPECT_GE(budget.inUse(), 10 * kib - smallLimits.uncharged);  // before anything is sent
    EXPECT_TRUE(unsent.keepUnsent({3 * kib, IoStatus::Done}, out));
    EXPECT_EQ(unsent.pending().size(), 5 * kib);
    EXPECT_EQ(budget.inUse(), unsent.charged());
    EXPECT_LT(budget.inUse(), 6 * kib);  // the part taken at once is given back
    unsent.sent();
    EXPECT_EQ(budget.inUse(), 0u);

    // Taken whole at once: nothing of the reservation stays.
    ASSERT_TRUE(unsent.reserve(out.size(), 0));
    EXPECT_TRUE(unsent.keepUnsent({static_cast<std::uint32_t>(out.size()), IoStatus::Done}, out));
    EXPECT_EQ(budget.inUse(), 0u);

    // The connection ends while its output waits: the charge goes with it.
    ASSERT_TRUE(unsent.reserve(out.size(), 0));
    EXPECT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, out));
    EXPECT_GT(budget.inUse(), 0u);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

// Once reserved, the output and input are kept whatever the budget says next: the answer has
// begun, and cutting it would be a wrong answer.
TEST(ConnectionOutputTest, WhatWasReservedIsKeptWhenTheBudgetIsFull) {
  // The third take is refused: the one after the reservation and the others' holding.
  test_support::FailCount failures(3);
  test_support::FailingMemoryBudget budget(smallLimits, failures);
  ConnectionOutput unsent(budget);
  std::string out(7 * kib, 'a');
  out += "end";
  std::string input(3 * kib, 'i');
  ASSERT_TRUE(unsent.reserve(out.size(), input.size()));
  http::MemoryCharge others(budget);
  ASSERT_TRUE(others.hold(smallLimits.total - budget.inUse()));  // no room left at all
  ASSERT_TRUE(unsent.keepUnsent({kib, IoStatus::Done}, out));
  const char* held = unsent.holdInput(input.data(), input.size());
  ASSERT_NE(held, nullptr);
  input.assign(input.size(), 'x');
  EXPECT_EQ(unsent.pending(), out.substr(kib));
  EXPECT_EQ(std::string(held, 3 * kib), std::string(3 * kib, 'i'));
  EXPECT_LE(budget.inUse(), smallLimits.total);
  unsent.sent();
  unsent.releaseInput();
  EXPECT_EQ(unsent.charged(), 0u);
}

}  // namespace
}  // namespace kestrin::server
