#include "platform/server/connection_task.hpp"

#include <string_view>

#include "platform/os/logger.hpp"

namespace kestrin::server {

namespace {

constexpr std::string_view semicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
    "stripped when parsed; see https://url.spec.whatwg.org/#application/x-www-form-urlencoded";

}  // namespace

ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

void logSemicolonWarnings(unsigned count) {
  for (unsigned i = 0; i < count; ++i) os::logLine(semicolonWarning);
}

}  // namespace kestrin::server
