#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrin::http {

// One process-wide bound on the memory that connections hold on a client's behalf: a request
// head still incomplete, and the answers a client has not read with the input held back behind
// them. With no time-outs and no connection limit, a client can hold such memory for as long as
// it likes on as many connections as it likes: the bound has to be shared.
class MemoryBudget {
 public:
  struct Limits {
    std::size_t total;      // all charges together stay within this
    std::size_t reserve;    // the part of total that only ordinary holdings may take
    std::size_t uncharged;  // what each holder keeps without asking
    std::size_t ordinary;   // holdings up to this size are ordinary requests, beyond it large ones
  };

  // Called, on the thread that gave back the last charged byte, once everything charged since
  // the last such call is back and that was at least drainMark at its height.
  using Drained = void (*)() noexcept;
  static constexpr std::size_t drainMark = 1024 * 1024;

  explicit MemoryBudget(const Limits& limits, Drained drained = nullptr) noexcept
      : limits_(limits), drained_(drained) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  virtual ~MemoryBudget() = default;

  // Takes bytes for a holding that will then be `holding` bytes in all; false when they do not fit.
  // Virtual for the tests' budgets that refuse a take on purpose; only growth beyond a holder's
  // uncharged part comes here.
  virtual bool tryTake(std::size_t bytes, std::size_t holding) noexcept;
  void giveBack(std::size_t bytes) noexcept;

  std::size_t inUse() const noexcept { return used_.load(std::memory_order_relaxed); }
  const Limits& limits() const noexcept { return limits_; }

 private:
  const Limits limits_;
  const Drained drained_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> height_{0};  // the most in use since drained_ was last called
};

// The limits for a machine with this much physical memory (0: unknown): a total of one eighth of
// it, at most 256 MiB and at least 16 MiB, an eighth of which is kept for ordinary requests.
MemoryBudget::Limits memoryLimitsFor(std::uint64_t physicalBytes) noexcept;

// What one holder (a connection's request head) has charged to a budget; given back when it is
// destroyed. Only bytes beyond the budget's uncharged part are charged, so an ordinary request
// never touches the shared counter.
class MemoryCharge {
 public:
  explicit MemoryCharge(MemoryBudget& budget) noexcept : budget_(&budget) {}
  ~MemoryCharge() { release(); }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // The holder will hold `bytes` in all. False, with nothing changed, when the budget cannot
  // cover the growth; shrinking always succeeds.
  bool hold(std::size_t bytes) noexcept;
  void release() noexcept { hold(0); }

  std::size_t charged() const noexcept { return charged_; }
  MemoryBudget& budget() const noexcept { return *budget_; }

 private:
  MemoryBudget* budget_;
  std::size_t charged_ = 0;
};

}  // namespace kestrin::http
