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
// long target is megabytes) cannot make the daemon hold more than it allows. The budget is asked
// before an output's first byte is sent, for all that it may hold: an answer is then sent whole
// or refused before it begins, never cut once it has.
// Both live in a backlog made only while something waits, or may, and freed once nothing does:
// an idle connection keeps one of these in its coroutine's frame, two pointers and no buffer.
class ConnectionOutput {
 public:
  explicit ConnectionOutput(http::MemoryBudget& budget) noexcept : budget_(&budget) {}

  // Before an output of outputSize bytes is first sent, with inputSize bytes of input left to
  // hold while it waits: charges all of both, as though the socket took none of it. False, with
  // nothing changed, when the budget cannot cover that: the output must not be sent. An output
  // that fits in what a connection holds without charge makes no backlog here.
  bool reserve(std::size_t outputSize, std::size_t inputSize);
  // After out was sent as far as the socket took it at once (put): keeps the rest to be sent,
  // and gives back what reserve() took beyond it. False when the send failed.
  bool keepUnsent(net::IoResult put, const std::string& out);
  bool waiting() const noexcept { return backlog_ != nullptr && !backlog_->pending.empty(); }
  // What waits, for the send that waits until all of it is gone; only while waiting().
  std::string& pending() noexcept { return backlog_->pending; }
  // Holds the size bytes of unprocessed input at data while the output waits; data may point
  // into what is held already (input held before, partly processed since). Returns where that
  // input is now.
  const char* holdInput(const char* data, std::size_t size);
  // The waiting output has gone: frees it. The input held stays.
  void sent() noexcept;
  // No input is left unprocessed: frees what was held.
  void releaseInput() noexcept;

  std::size_t charged() const noexcept { return backlog_ != nullptr ? backlog_->charge.charged() : 0; }

 private:
  // The backlog itself is charged beside what it holds.
  struct Backlog {
    explicit Backlog(http::MemoryBudget& budget) noexcept : charge(budget) {}
    std::string pending;
    std::string held;
    http::MemoryCharge charge;
  };

  Backlog& backlog();
  // Charges what the backlog holds now. Within what reserve() took this only shrinks the charge;
  // see the .cpp for the few bytes it may not cover.
  void charge() noexcept;
  // Frees the backlog once it holds nothing, or charges what it still holds.
  void settle() noexcept;

  http::MemoryBudget* budget_;
  std::unique_ptr<Backlog> backlog_;
};

}  // namespace kestrin::server
