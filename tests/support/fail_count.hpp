#pragma once
#include <cstddef>

namespace kestrin::test_support {

// Counts the operations of the test doubles that share it (a scripted stream's reads and sends,
// a budget's takes) and makes the nth of them fail, once. A test loops n = 1, 2, ... until a run
// ends with fewer than n operations: every operation has then failed once, in turn.
class FailCount {
 public:
  explicit FailCount(std::size_t failing) noexcept : failing_(failing) {}

  // Counts one operation; true when it is the one to fail.
  bool fails() noexcept { return ++reached_ == failing_; }
  // How many operations were counted; when fewer than the failing one, none failed.
  std::size_t reached() const noexcept { return reached_; }
  bool failed() const noexcept { return reached_ >= failing_; }

 private:
  std::size_t failing_;
  std::size_t reached_ = 0;
};

}  // namespace kestrin::test_support
