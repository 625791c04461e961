#include "platform/server/connection_output.hpp"

#include <algorithm>
#include <functional>

namespace kestrin::server {

bool ConnectionOutput::reserve(std::size_t outputSize, std::size_t inputSize) noexcept {
  // Input held already and input to be held are the same bytes, or the first replaces the other.
  return charge_.hold(pending_.capacity() + outputSize + std::max(held_.capacity(), inputSize));
}

bool ConnectionOutput::keepUnsent(net::IoResult put, const std::string& out) {
  if (put.status != net::IoStatus::Failed && put.size < out.size()) pending_.assign(out, put.size);
  chargeHeld();
  return put.status != net::IoStatus::Failed;
}

const char* ConnectionOutput::holdInput(const char* data, std::size_t size) {
  const std::less_equal<const char*> atOrBefore;
  if (atOrBefore(held_.data(), data) && atOrBefore(data + size, held_.data() + held_.size())) {
    // The rest of what is held: moved to the front, in the space it already has.
    held_.erase(0, static_cast<std::size_t>(data - held_.data()));
  } else {
    held_.assign(data, size);
  }
  chargeHeld();
  return held_.data();
}

void ConnectionOutput::sent() noexcept {
  std::string().swap(pending_);
  chargeHeld();
}

void ConnectionOutput::releaseInput() noexcept {
  std::string().swap(held_);
  chargeHeld();
}

void ConnectionOutput::chargeHeld() noexcept {
  // Within what reserve() took this only shrinks the charge. A string may round its capacity up
  // past the figure reserved by a few bytes; growth of that kind that the budget refuses leaves
  // the reservation charged, which covers all but those bytes: what was admitted is kept.
  charge_.hold(pending_.capacity() + held_.capacity());
}

}  // namespace kestrin::server
