#pragma once
// Drives one HttpExchange the way the server loop does (platform/server/connection_task.hpp), for
// the unit tests and the fuzz targets: each read's bytes fed until taken, the output sent
// whenever onInput pauses for it, no more input once the exchange asks to close, the memory of a
// request given back whenever a read leaves the connection between requests, and the end of
// input when the peer ends its side. The invariants of that protocol are checked as it goes.
// Every read's bytes are placed against the thread's guarded page first, so that the exchange
// faults if it reads one byte past what it was given.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_exchange.hpp"
#include "platform/http/memory_budget.hpp"
#include "platform/http/router.hpp"
#include "tests/support/fixed_body_router.hpp"
#include "tests/support/fixed_memory_budget.hpp"
#include "tests/support/guarded_page.hpp"
#include "tests/support/invariant.hpp"

namespace kestrin::test_support {

struct ExchangeOutcome {
  std::string sent;          // everything the connection produced, in order
  std::size_t fedBytes = 0;  // input taken before the exchange asked to close
  http::HttpExchange::Next next = http::HttpExchange::Next::Read;  // the last thing it asked for
  bool closedByServer = false;  // it asked to close before the input ended
};

class ExchangeDriver {
 public:
  // On the fixed budget, which lives as long as the program, keeping the thread's spare state
  // as the server's exchanges do.
  explicit ExchangeDriver(const http::Router& router = fixedBodyRouter())
      : exchange_(router, fixedMemoryBudget(), http::HttpExchange::ThreadSpare::Kept) {}
  // On a budget of the caller's, which may end before the program: no spare state is kept.
  ExchangeDriver(const http::Router& router, http::MemoryBudget& budget) : exchange_(router, budget) {}

  // Called after every onInput step, with the exchange as it stands: for checks of its state
  // in the middle of a read.
  void afterEachStep(std::function<void(const http::HttpExchange&)> check) { afterStep_ = std::move(check); }

  // One read's bytes. Returns false once the exchange has asked to close; the bytes it did not
  // take then, and any later reads, are not fed.
  bool read(std::string_view bytes) {
    if (!open() || bytes.empty()) return open();
    bytes = {threadGuardedPage().place(bytes), bytes.size()};
    std::string out;
    for (;;) {
      const http::HttpExchange::Step step = exchange_.onInput(bytes.data(), bytes.size(), out);
      CHECK_INVARIANT(step.consumed <= bytes.size());
      bytes.remove_prefix(step.consumed);
      outcome_.fedBytes += step.consumed;
      outcome_.next = step.next;
      if (afterStep_) afterStep_(exchange_);
      if (step.next != http::HttpExchange::Next::Read) {
        outcome_.sent += out;
        outcome_.closedByServer = true;
        return false;
      }
      if (bytes.empty()) break;
      // A pause with input left is only allowed for output that must go out first.
      CHECK_INVARIANT(out.size() >= http::HttpExchange::flushThreshold);
      outcome_.sent += out;
      out.clear();
    }
    outcome_.sent += out;
    if (exchange_.betweenRequests()) exchange_.releaseMemory();
    return true;
  }

  // The peer ends its sending side: the exchange must close. Nothing once it has asked to.
  void endInput() {
    if (!open()) return;
    std::string out;
    outcome_.next = exchange_.onEndOfInput(out);
    CHECK_INVARIANT(outcome_.next == http::HttpExchange::Next::Close);
    outcome_.sent += out;
  }

  bool open() const noexcept { return outcome_.next == http::HttpExchange::Next::Read; }
  const ExchangeOutcome& outcome() const noexcept { return outcome_; }
  const http::HttpExchange& exchange() const noexcept { return exchange_; }

 private:
  http::HttpExchange exchange_;
  ExchangeOutcome outcome_;
  std::function<void(const http::HttpExchange&)> afterStep_;
};

enum class AtTheEnd { EndInput, KeepOpen };

// One connection over the fixed-body router: input read in pieces of the given lengths, then
// (EndInput) the end of input.
inline ExchangeOutcome runExchange(std::string_view input, const std::vector<std::size_t>& pieces,
                                   AtTheEnd end = AtTheEnd::EndInput) {
  ExchangeDriver driver;
  std::size_t offset = 0;
  for (std::size_t length : pieces) {
    CHECK_INVARIANT(length <= input.size() - offset);
    if (!driver.read(input.substr(offset, length))) break;
    offset += length;
  }
  if (end == AtTheEnd::EndInput) driver.endInput();
  return driver.outcome();
}

}  // namespace kestrin::test_support
