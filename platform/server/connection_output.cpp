#include "platform/server/connection_output.hpp"

#include <functional>

namespace kestrin::server {

bool ConnectionOutput::keepRest(const std::string& out, std::size_t sent) {
  pending_.assign(out, sent);
  return charge_.hold(pending_.capacity() + held_.capacity());
}

const char* ConnectionOutput::holdInput(const char* data, std::size_t size) {
  const std::less_equal<const char*> atOrBefore;
  if (atOrBefore(held_.data(), data) && atOrBefore(data + size, held_.data() + held_.size())) {
    // The rest of what is held: moved to the front, in the space it already has.
    held_.erase(0, static_cast<std::size_t>(data - held_.data()));
  } else {
    held_.assign(data, size);
  }
  if (!charge_.hold(pending_.capacity() + held_.capacity())) return nullptr;
  return held_.data();
}

void ConnectionOutput::sent() noexcept {
  std::string().swap(pending_);
  charge_.hold(held_.capacity());
}

}  // namespace kestrin::server
