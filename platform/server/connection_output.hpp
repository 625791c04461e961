#pragma once
// The output of one connection that the socket did not take at once, and the input held back
// while it waits.
#include <cstddef>
#include <string>

#include "platform/http/memory_budget.hpp"
#include "platform/net/io_result.hpp"

namespace kestrin::server {

// Both are charged to a shared budget: a client that does not read its answers (a redirect of a
// long target is megabytes) cannot make the daemon hold more than it allows. The budget is asked
// before an output's first byte is sent, for all that it may hold: an answer is then sent whole
// or refused before it begins, never cut once it has.
// Empty, it holds no buffer: an idle connection keeps one of these in its coroutine's frame.
class ConnectionOutput {
 public:
  explicit ConnectionOutput(http::MemoryBudget& budget) noexcept : charge_(budget) {}

  // Before an output of outputSize bytes is first sent, with inputSize bytes of input left to
  // hold while it waits: charges all of both, as though the socket took none of it. False, with
  // nothing changed, when the budget cannot cover that: the output must not be sent.
  bool reserve(std::size_t outputSize, std::size_t inputSize) noexcept;
  // After out was sent as far as the socket took it at once (put): keeps the rest to be sent,
  // and gives back what reserve() took beyond it. False when the send failed.
  bool keepUnsent(net::IoResult put, const std::string& out);
  bool waiting() const noexcept { return !pending_.empty(); }
  // What waits, for the send that waits until all of it is gone.
  std::string& pending() noexcept { return pending_; }
  // Holds the size bytes of unprocessed input at data while the output waits; data may point
  // into what is held already (input held before, partly processed since). Returns where that
  // input is now.
  const char* holdInput(const char* data, std::size_t size);
  // The waiting output has gone: frees it. The input held stays.
  void sent() noexcept;
  // No input is left unprocessed: frees what was held.
  void releaseInput() noexcept;

  std::size_t charged() const noexcept { return charge_.charged(); }

 private:
  void chargeHeld() noexcept;

  std::string pending_;
  std::string held_;
  http::MemoryCharge charge_;
};

}  // namespace kestrin::server
