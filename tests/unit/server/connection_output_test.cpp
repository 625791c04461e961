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
    EXPECT_TRUE(unsent.keepUnsent(c.put, out));
    ASSERT_TRUE(unsent.waiting());
    EXPECT_EQ(unsent.pending(), c.waiting);
  }
  MemoryBudget budget(smallLimits);
  {
    ConnectionOutput unsent(budget);
    const std::string out(8 * kib, 'a');
    EXPECT_TRUE(unsent.keepUnsent({kib, IoStatus::Done}, out));
    EXPECT_GE(budget.inUse(), 7 * kib - smallLimits.uncharged);
    EXPECT_EQ(budget.inUse(), unsent.charged());
    unsent.sent();
    EXPECT_FALSE(unsent.waiting());
    EXPECT_EQ(budget.inUse(), 0u);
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
  ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, std::string(2 * kib, 'o')));
  const std::size_t outputAlone = budget.inUse();
  std::string input(4 * kib, 'i');
  input += "rest";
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

TEST(ConnectionOutputTest, WhatTheBudgetCannotCoverIsRefused) {
  {
    MemoryBudget budget(smallLimits);
    ConnectionOutput unsent(budget);
    const std::string out(32 * kib, 'a');
    EXPECT_FALSE(unsent.keepUnsent({kib, IoStatus::Done}, out));
    EXPECT_EQ(budget.inUse(), 0u);
  }
  {
    // The output fits alone; the input held beside it does not.
    MemoryBudget budget(smallLimits);
    ConnectionOutput unsent(budget);
    ASSERT_TRUE(unsent.keepUnsent({0, IoStatus::WouldBlock}, std::string(8 * kib, 'a')));
    const std::size_t outputAlone = budget.inUse();
    const std::string input(10 * kib, 'i');
    EXPECT_EQ(unsent.holdInput(input.data(), input.size()), nullptr);
    EXPECT_EQ(budget.inUse(), outputAlone);
  }
  {
    // A budget that refuses its next take, whatever is free.
    test_support::FailCount failures(1);
    test_support::FailingMemoryBudget budget(smallLimits, failures);
    ConnectionOutput unsent(budget);
    EXPECT_FALSE(unsent.keepUnsent({0, IoStatus::WouldBlock}, std::string(kib, 'a')));
  }
}

}  // namespace
}  // namespace kestrin::server
