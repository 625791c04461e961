#include "platform/http/memory_budget.hpp"

#include <algorithm>

namespace kestrin::http {

bool MemoryBudget::tryTake(std::size_t bytes, std::size_t holding) noexcept {
  // Large holdings leave the reserve alone, so a flood of them cannot refuse ordinary requests.
  const std::size_t cap = holding <= limits_.ordinary ? limits_.total : limits_.total - limits_.reserve;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > cap || used > cap - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  if (drained_ != nullptr) {
    std::size_t height = height_.load(std::memory_order_relaxed);
    while (height < used + bytes && !height_.compare_exchange_weak(height, used + bytes, std::memory_order_relaxed)) {
    }
  }
  return true;
}

void MemoryBudget::giveBack(std::size_t bytes) noexcept {
  const std::size_t before = used_.fetch_sub(bytes, std::memory_order_relaxed);
  // A flood of large holdings is over: the heap is asked to give back what it kept of them.
  if (drained_ != nullptr && before == bytes && height_.load(std::memory_order_relaxed) >= drainMark &&
      height_.exchange(0, std::memory_order_relaxed) >= drainMark) {
    drained_();
  }
}

MemoryBudget::Limits memoryLimitsFor(std::uint64_t physicalBytes) noexcept {
  constexpr std::uint64_t mib = 1024 * 1024;
  constexpr std::uint64_t most = 256 * mib;
  constexpr std::uint64_t least = 16 * mib;
  const std::uint64_t eighth = physicalBytes / 8;
  const auto total = static_cast<std::size_t>(physicalBytes == 0 ? most : std::clamp(eighth, least, most));
  return {.total = total, .reserve = total / 8, .uncharged = 4 * 1024, .ordinary = 32 * 1024};
}

bool MemoryCharge::hold(std::size_t bytes) noexcept {
  const MemoryBudget::Limits& limits = budget_->limits();
  const std::size_t wanted = bytes > limits.uncharged ? bytes - limits.uncharged : 0;
  if (wanted > charged_) {
    if (!budget_->tryTake(wanted - charged_, bytes)) return false;
  } else if (wanted < charged_) {
    budget_->giveBack(charged_ - wanted);
  }
  charged_ = wanted;
  return true;
}

}  // namespace kestrin::http
