#include "platform/server/serving_listener.hpp"

#include <chrono>
#include <thread>

#include "platform/net/listen_retry.hpp"
#include "platform/net/open_sockets.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/open_files_limit.hpp"
#include "platform/os/physical_memory.hpp"
#include "platform/os/service.hpp"

namespace kestrin::server {

namespace {

// A service that is started again finds its port held a while by what its last run left
// (see listen_retry.hpp), and waits for it, telling the service manager it is still starting.
// Its stop then ends what this run holds the same way, so that the next run finds the port free.
net::ListenerResult openServiceListener(std::string_view address) {
  net::ListenerResult listener = net::openRetryingWhileTaken(
      [address] { return net::openListener(address); },
      [](std::chrono::milliseconds interval) {
        os::reportStartProgress(interval + std::chrono::seconds(10));
        std::this_thread::sleep_for(interval);
      });
  if (listener.ok) {
    net::trackOpenSockets(listener.handle);
    os::onServiceStop(net::resetOpenSockets);
  }
  return listener;
}

}  // namespace

net::ListenerResult openServingListener(std::string_view address) {
  os::raiseOpenFilesLimit();
  os::returnLargeFreedBlocks();
  if (os::runningAsService()) return openServiceListener(address);
  return net::openListener(address);
}

void beginServing() {
  os::startLogWriter();
  os::reportServing();
}

}  // namespace kestrin::server
