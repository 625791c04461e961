#pragma once
// The output of one connection that the socket did not take at once, and the input held back
// while it waits.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/memory_budget.hpp"
#include "platform/server/io_result.hpp"

namespace kestrin::server {

// Both are charged to a shared budget: a client that does not read its answers (a redirect of a
// long target is megabytes) cannot make the daemon hold more than it allows. What the budget
// cannot cover is refused, and the connection is dropped.
// Both live in a backlog made only while something waits, and freed once nothing does: an idle
// connection keeps one of these in its coroutine's frame, two pointers and no buffer.
class ConnectionOutput {
 public:
  explicit ConnectionOutput(http::MemoryBudget& budget) noexcept : budget_(&budget) {}

  // After out was sent as far as the socket took it at once (put): keeps the rest to be sent.
  // False when the send failed, or when the budget cannot cover the rest with the input held.
  bool keepUnsent(net::IoResult put, const std::string& out) {
    if (put.status == net::IoStatus::Failed) return false;
    return put.size >= out.size() || keepRest(out, put.size);
  }
  bool waiting() const noexcept { return backlog_ != nullptr && !backlog_->pending.empty(); }
  // What waits, for the send that waits until all of it is gone; only while waiting().
  std::string& pending() noexcept { return backlog_->pending; }
  // Holds the size bytes of unprocessed input at data while the output waits; data may point
  // into what is held already (input held before, partly processed since). Returns where that
  // input is now, or nullptr when the budget cannot cover it.
  const char* holdInput(const char* data, std::size_t size);
  // The waiting output has gone: frees it. The input held stays.
  void sent() noexcept;
  // No input is left unprocessed: frees what was held.
  void releaseInput() noexcept {
    if (backlog_ == nullptr) return;
    std::string().swap(backlog_->held);
    settle();
  }

  std::size_t charged() const noexcept { return backlog_ != nullptr ? backlog_->charge.charged() : 0; }

 private:
  // The backlog itself is charged beside what it holds.
  struct Backlog {
    explicit Backlog(http::MemoryBudget& budget) noexcept : charge(budget) {}
    std::string pending;
    std::string held;
    http::MemoryCharge charge;
  };

  bool keepRest(const std::string& out, std::size_t sent);
  Backlog& backlog();
  // Charges what the backlog holds now; false, with the charge unchanged, when it does not fit.
  bool charge() noexcept;
  // Frees the backlog once it holds nothing, or charges what it still holds (always a shrink).
  void settle() noexcept;

  http::MemoryBudget* budget_;
  std::unique_ptr<Backlog> backlog_;
};

}  // namespace kestrin::server
