#include "platform/server/connection_output.hpp"

#include <algorithm>
#include <functional>

namespace kestrin::server {

ConnectionOutput::Backlog& ConnectionOutput::backlog() {
  if (backlog_ == nullptr) backlog_ = std::make_unique<Backlog>(*budget_);
  return *backlog_;
}

bool ConnectionOutput::reserve(std::size_t outputSize, std::size_t inputSize) {
  // Input held already and input to be held are the same bytes, or the first replaces the other.
  const std::size_t pendingNow = backlog_ != nullptr ? backlog_->pending.capacity() : 0;
  const std::size_t heldNow = backlog_ != nullptr ? backlog_->held.capacity() : 0;
  const std::size_t wanted = sizeof(Backlog) + pendingNow + outputSize + std::max(heldNow, inputSize);
  // What a connection holds without charge needs no backlog to be asked for.
  if (backlog_ == nullptr && wanted <= budget_->limits().uncharged) return true;
  if (backlog().charge.hold(wanted)) return true;
  settle();
  return false;
}

bool ConnectionOutput::keepUnsent(net::IoResult put, const std::string& out) {
  if (put.status == net::IoStatus::Failed) return false;
  if (put.size < out.size()) backlog().pending.assign(out, put.size);
  if (backlog_ != nullptr) settle();
  return true;
}

const char* ConnectionOutput::holdInput(const char* data, std::size_t size) {
  std::string& held = backlog().held;
  const std::less_equal<const char*> atOrBefore;
  if (atOrBefore(held.data(), data) && atOrBefore(data + size, held.data() + held.size())) {
    // The rest of what is held: moved to the front, in the space it already has.
    held.erase(0, static_cast<std::size_t>(data - held.data()));
  } else {
    held.assign(data, size);
  }
  charge();
  return held.data();
}

void ConnectionOutput::sent() noexcept {
  if (backlog_ == nullptr) return;
  std::string().swap(backlog_->pending);
  settle();
}

void ConnectionOutput::releaseInput() noexcept {
  if (backlog_ == nullptr) return;
  std::string().swap(backlog_->held);
  settle();
}

void ConnectionOutput::charge() noexcept {
  // A string may round its capacity up past the figure reserved by a few bytes; growth of that
  // kind that the budget refuses leaves the reservation charged, which covers all but those
  // bytes: what was admitted is kept.
  (void)backlog_->charge.hold(sizeof(Backlog) + backlog_->pending.capacity() + backlog_->held.capacity());
}

void ConnectionOutput::settle() noexcept {
  if (backlog_->pending.empty() && backlog_->held.empty()) {
    backlog_.reset();
  } else {
    charge();
  }
}

}  // namespace kestrin::server
