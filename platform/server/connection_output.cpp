#include "platform/server/connection_output.hpp"

#include <functional>

namespace kestrin::server {

ConnectionOutput::Backlog& ConnectionOutput::backlog() {
  if (backlog_ == nullptr) backlog_ = std::make_unique<Backlog>(*budget_);
  return *backlog_;
}

bool ConnectionOutput::charge() noexcept {
  return backlog_->charge.hold(sizeof(Backlog) + backlog_->pending.capacity() + backlog_->held.capacity());
}

void ConnectionOutput::settle() noexcept {
  if (backlog_->pending.empty() && backlog_->held.empty()) {
    backlog_.reset();
  } else {
    charge();
  }
}

bool ConnectionOutput::keepRest(const std::string& out, std::size_t sent) {
  backlog().pending.assign(out, sent);
  return charge();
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
  if (!charge()) return nullptr;
  return held.data();
}

void ConnectionOutput::sent() noexcept {
  if (backlog_ == nullptr) return;
  std::string().swap(backlog_->pending);
  settle();
}

}  // namespace kestrin::server
