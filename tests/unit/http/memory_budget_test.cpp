#include "platform/http/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_exchange.hpp"
#include "platform/http/request_error.hpp"
#include "tests/support/exchange_driver.hpp"
#include "tests/support/failing_memory_budget.hpp"
#include "tests/support/fixed_body_router.hpp"

namespace kestrin::http {
namespace {

using Next = HttpExchange::Next;
constexpr std::size_t kib = 1024;
constexpr std::uint64_t mib = 1024 * 1024;

// Small figures, so that requests of a few KiB cross every threshold.
constexpr MemoryBudget::Limits smallLimits{
    .total = 16 * kib, .reserve = 2 * kib, .uncharged = 256, .ordinary = 1 * kib};

TEST(MemoryBudgetTest, TakesWhatFitsAndKeepsTheReserveForOrdinaryHoldings) {
  MemoryBudget budget(smallLimits);
  EXPECT_TRUE(budget.tryTake(10 * kib, 8 * kib));   // large: may take up to 14 KiB in all
  EXPECT_FALSE(budget.tryTake(5 * kib, 8 * kib));   // would reach into the reserve
  EXPECT_TRUE(budget.tryTake(4 * kib, 1 * kib));    // ordinary: the reserve is there for it
  EXPECT_FALSE(budget.tryTake(3 * kib, 1 * kib));   // past the total
  EXPECT_EQ(budget.inUse(), 14 * kib);
  budget.giveBack(14 * kib);
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_FALSE(budget.tryTake(17 * kib, 512));
}

TEST(MemoryBudgetTest, ChargeCountsOnlyBeyondTheUnchargedPartAndGivesBackOnDestruction) {
  MemoryBudget budget(smallLimits);
  {
    MemoryCharge charge(budget);
    EXPECT_TRUE(charge.hold(200));
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_TRUE(charge.hold(4 * kib));
    EXPECT_EQ(budget.inUse(), 4 * kib - 256);
    EXPECT_FALSE(charge.hold(20 * kib));  // refused: the charge stands as it was
    EXPECT_EQ(charge.charged(), 4 * kib - 256);
    EXPECT_TRUE(charge.hold(1 * kib));    // shrinking always succeeds
    EXPECT_EQ(budget.inUse(), 1 * kib - 256);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

int drainedCalls = 0;
void countDrained() noexcept { ++drainedCalls; }

// The heap is asked to give back a past flood once all of it is back, and only for a flood.
TEST(MemoryBudgetTest, CallsDrainedOnceWhenAFloodOfChargesIsAllBack) {
  const MemoryBudget::Limits limits{.total = 8 * mib, .reserve = mib, .uncharged = 256, .ordinary = 1 * kib};
  MemoryBudget budget(limits, countDrained);
  drainedCalls = 0;

  ASSERT_TRUE(budget.tryTake(MemoryBudget::drainMark / 2, 64 * kib));
  budget.giveBack(MemoryBudget::drainMark / 2);
  EXPECT_EQ(drainedCalls, 0) << "a holding below the mark";

  ASSERT_TRUE(budget.tryTake(MemoryBudget::drainMark, 2 * mib));
  ASSERT_TRUE(budget.tryTake(kib, 64 * kib));
  budget.giveBack(MemoryBudget::drainMark);
  EXPECT_EQ(drainedCalls, 0) << "a kibibyte is still held";
  budget.giveBack(kib);
  EXPECT_EQ(drainedCalls, 1);

  ASSERT_TRUE(budget.tryTake(kib, 64 * kib));
  budget.giveBack(kib);
  EXPECT_EQ(drainedCalls, 1) << "the height counts from the last call";
}

TEST(MemoryBudgetTest, LimitsFollowTheMachinesMemory) {
  struct Case {
    std::uint64_t physical;
    std::size_t total;
  } cases[] = {
      {0, 256 * mib},               // unknown: the most
      {24 * 1024 * mib, 256 * mib}, // large machines: capped
      {2048 * mib, 256 * mib},
      {1024 * mib, 128 * mib},      // an eighth
      {512 * mib, 64 * mib},
      {64 * mib, 16 * mib},         // never below the least
  };
  for (const Case& c : cases) {
    const MemoryBudget::Limits limits = memoryLimitsFor(c.physical);
    EXPECT_EQ(limits.total, c.total) << c.physical;
    EXPECT_EQ(limits.reserve, c.total / 8) << c.physical;
    EXPECT_EQ(limits.uncharged, 4 * kib);
    EXPECT_EQ(limits.ordinary, 32 * kib);
  }
}

// ---- what a connection's request heads charge, on every way a request can end ----

std::string longTarget(std::size_t size, char fill = 't') { return "/" + std::string(size - 1, fill); }

// "/%41%41...": the decoded path is a copy of its own.
std::string percent(std::size_t escapes) {
  std::string target = "/";
  for (std::size_t i = 0; i < escapes; ++i) target += "%41";
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

enum class End : std::uint8_t { Open, EndOfInput, Dropped };

struct Case {
  const char* name;
  std::string input;
  std::string expectedStart;  // the output begins with this
  Next next;
  End end;
};

std::vector<Case> cases() {
  const std::string get = "GET " + longTarget(3000) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string redirect = "GET /a/" + longTarget(3000) + " HTTP/1.1\r\nHost: h\r\n\r\n";  // "//": 301
  return {
      {"answered", get, "HTTP/1.1 200 OK\r\n", Next::Read, End::Open},
      {"two answered back to back", get + get, "HTTP/1.1 200 OK\r\n", Next::Read, End::Open},
      {"redirected", redirect, "HTTP/1.1 301 Moved Permanently\r\n", Next::Read, End::Open},
      {"percent-encoded path decoded", percent(1000), "HTTP/1.1 200 OK\r\n", Next::Read, End::Open},
      {"no room for the decoded copy", percent(2500),
       std::string(errorResponse(RequestError::HeaderBlockTooLarge)), Next::CloseAfterLinger, End::Open},
      {"refused after the target", "GET " + longTarget(3000) + " HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\n", Next::CloseAfterLinger, End::Open},
      {"ended inside the target", "GET " + longTarget(3000), "HTTP/1.1 400 Bad Request\r\n", Next::Close,
       End::EndOfInput},
      {"dropped inside the header block", "GET " + longTarget(3000) + " HTTP/1.1\r\nHost: h\r\n", "", Next::Read,
       End::Dropped},
      {"beyond the budget", "GET " + longTarget(20000) + " HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string(errorResponse(RequestError::HeaderBlockTooLarge)), Next::CloseAfterLinger, End::Open},
  };
}

// Feeds input cut once at `cut`; checks that the budget is charged no more than it allows and
// that nothing stays charged once the request is over.
void runCase(const Case& c, std::size_t cut) {
  SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
  MemoryBudget budget(smallLimits);
  std::optional<test_support::ExchangeDriver> connection(std::in_place, test_support::fixedBodyRouter(), budget);
  connection->afterEachStep([&budget](const HttpExchange& exchange) {
    ASSERT_LE(budget.inUse(), smallLimits.total);
    ASSERT_EQ(budget.inUse(), exchange.chargedMemory());
  });
  const std::string_view input = c.input;
  if (connection->read(input.substr(0, cut))) connection->read(input.substr(cut));
  if (c.end == End::EndOfInput) connection->endInput();
  EXPECT_EQ(connection->outcome().next, c.next);
  EXPECT_EQ(connection->outcome().sent.substr(0, c.expectedStart.size()), c.expectedStart);
  if (c.end == End::Dropped) {
    EXPECT_GT(budget.inUse(), 0u);  // the head is still held while the connection lives
    connection.reset();
  } else if (c.end == End::EndOfInput) {
    connection.reset();
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, ConnectionGivesBackWhatItsHeadsHeldWholeAndSplitAtEveryOffset) {
  for (const Case& c : cases()) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) runCase(c, cut);
  }
}

TEST(MemoryBudgetTest, NearLimitRequestIsAnsweredWhileTheBudgetHasRoom) {
  MemoryBudget budget(memoryLimitsFor(0));
  const std::string request =
      "GET " + longTarget(RequestParser::headerBlockLimit - 64) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  HttpExchange first(test_support::fixedBodyRouter(), budget);
  std::string out;
  HttpExchange::Step step = first.onInput(request.data(), request.size() - 2, out);
  EXPECT_EQ(step.next, Next::Read);
  EXPECT_GT(budget.inUse(), RequestParser::headerBlockLimit / 2);
  step = first.onInput(request.data() + request.size() - 2, 2, out);
  EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, LargeHeadsCannotTakeTheReserveOrdinaryOnesNeed) {
  // Two large heads fill what large holdings may take; a third is refused, and an ordinary
  // one still gets its share out of the reserve.
  MemoryBudget budget(smallLimits);
  const std::string large = "GET " + longTarget(7100);
  const Router& router = test_support::fixedBodyRouter();
  HttpExchange a(router, budget), b(router, budget), c(router, budget), d(router, budget);
  std::string out;
  EXPECT_EQ(a.onInput(large.data(), large.size(), out).next, Next::Read);
  EXPECT_EQ(b.onInput(large.data(), large.size(), out).next, Next::Read);
  EXPECT_EQ(out, "");
  EXPECT_EQ(c.onInput(large.data(), large.size(), out).next, Next::CloseAfterLinger);
  EXPECT_EQ(out, errorResponse(RequestError::HeaderBlockTooLarge));
  out.clear();
  const std::string ordinary = "GET " + longTarget(900) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  d.onInput(ordinary.data(), ordinary.size(), out);
  EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Every place that takes from the budget, refused in turn: the budget refuses its nth take,
// for n = 1, 2, ... until a request gets through with no take refused. Each refusal must end in
// the fixed 431 answer, never in a wrong answer or a crash, and leave nothing charged.
TEST(MemoryBudgetTest, EachTakeRefusedInTurnEndsInTheFixedAnswerAndLeavesNothingCharged) {
  // Nothing uncharged, so every growth takes: the method, the target as it grows, the decoded
  // copy of an escaped path.
  constexpr MemoryBudget::Limits everyByte{.total = 16 * mib, .reserve = 2 * mib, .uncharged = 0, .ordinary = 64 * kib};
  std::string escaped;
  for (int i = 0; i < 600; ++i) escaped += "%41";
  const std::string request = "GET " + longTarget(2000) + escaped + "?q=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const Router& router = test_support::fixedBodyRouter();
  std::size_t refusals = 0;
  for (std::size_t nth = 1; nth <= 200; ++nth) {
    SCOPED_TRACE("take " + std::to_string(nth) + " refused");
    test_support::FailCount failures(nth);
    test_support::FailingMemoryBudget budget(everyByte, failures);
    {
      test_support::ExchangeDriver exchange(router, budget);
      // In small pieces, so that the held target grows a step at a time.
      for (std::size_t at = 0; at < request.size(); at += 97)
        if (!exchange.read(std::string_view(request).substr(at, 97))) break;
      const std::string& out = exchange.outcome().sent;
      const Next next = exchange.outcome().next;
      if (out.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
        EXPECT_EQ(next, Next::Read);
        EXPECT_GT(refusals, 1u) << "the request should take from the budget more than once";
        return;  // every take was allowed: every place has been refused once
      }
      ++refusals;
      EXPECT_EQ(out, errorResponse(RequestError::HeaderBlockTooLarge));
      EXPECT_EQ(next, Next::CloseAfterLinger);
    }
    EXPECT_EQ(budget.inUse(), 0u);
  }
  FAIL() << "the request never got through";
}

}  // namespace
}  // namespace kestrin::http
