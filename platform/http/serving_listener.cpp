#include "platform/http/serving_listener.hpp"

#include "platform/os/logger.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/physical_memory.hpp"
#include "platform/os/service.hpp"

namespace kestrin::http {

net::ListenerResult openServingListener(std::string_view address) {
  os::raiseOpenFilesLimit();
  os::returnLargeFreedBlocks();
  return net::openListener(address);
}

void beginServing() {
  os::startLogWriter();
  os::reportServing();
}

}  // namespace kestrin::http
