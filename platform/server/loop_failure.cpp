#include "platform/server/loop_failure.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/os/fatal.hpp"

namespace kestrin::server {

void endOnLoopException(const std::exception_ptr& failure) noexcept {
  const char* what = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  // Made without allocating: the failure may be the want of memory.
  char text[512];
  const int length = std::snprintf(text, sizeof text, "http: event loop failed: %s", what);
  os::fatalLog(std::string_view(text, length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1)));
}

}  // namespace kestrin::server
