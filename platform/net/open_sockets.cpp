#include "platform/net/open_sockets.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"

namespace kestrin::net {

namespace {

std::atomic<bool> tracking{false};
// Held for good once the sockets are reset.
std::mutex openMutex;
NativeSocket trackedListener = invalidSocket;
// Made once tracking starts, and never freed: the process ends with it.
std::unordered_set<NativeSocket>* openConnections = nullptr;

}  // namespace

void trackOpenSockets(NativeSocket listener) {
  std::lock_guard lock(openMutex);
  trackedListener = listener;
  if (openConnections == nullptr) openConnections = new std::unordered_set<NativeSocket>();
  tracking.store(true, std::memory_order_release);
}

void resetOpenSockets() noexcept {
  if (!tracking.load(std::memory_order_acquire)) return;
  // Never unlocked: a loop that closes a connection after this would close a handle value the
  // system may already have given to something else.
  openMutex.lock();
  closeSocket(trackedListener);
  trackedListener = invalidSocket;
  for (NativeSocket handle : *openConnections) closeWithReset(handle);
  openConnections->clear();
}

TrackedSocket::TrackedSocket(NativeSocket handle) noexcept : handle_(invalidSocket) {
  if (!tracking.load(std::memory_order_acquire)) return;
  std::lock_guard lock(openMutex);
  try {
    openConnections->insert(handle);
    handle_ = handle;
  } catch (const std::bad_alloc&) {
  }
}

void TrackedSocket::release() noexcept {
  if (handle_ == invalidSocket) return;
  std::lock_guard lock(openMutex);
  openConnections->erase(handle_);
  handle_ = invalidSocket;
}

}  // namespace kestrin::net
