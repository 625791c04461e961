#pragma once
#include "platform/http/memory_budget.hpp"
#include "tests/support/fail_count.hpp"

namespace kestrin::test_support {

// A budget whose takes count on a FailCount: the one it makes fail is refused whatever is free.
class FailingMemoryBudget final : public http::MemoryBudget {
 public:
  FailingMemoryBudget(const Limits& limits, FailCount& failures) noexcept : MemoryBudget(limits), failures_(failures) {}

  bool tryTake(std::size_t bytes, std::size_t holding) noexcept override {
    return !failures_.fails() && MemoryBudget::tryTake(bytes, holding);
  }

 private:
  FailCount& failures_;
};

}  // namespace kestrin::test_support
