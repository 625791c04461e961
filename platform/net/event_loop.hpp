#pragma once
// Linux only: the readiness loop the server's connections run on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kestrin::net {

using LoopClock = std::chrono::steady_clock;

// Something the loop tells about readiness: the events epoll reported for its descriptor.
// A plain function pointer rather than a virtual call keeps the record small and lets the
// handler free the object that holds it.
struct Watch {
  void (*onEvents)(Watch& self, std::uint32_t events) = nullptr;
};

// A one-shot deadline on one loop.
struct LoopTimer {
  void (*onExpired)(LoopTimer& self) = nullptr;
  std::multimap<LoopClock::time_point, LoopTimer*>::iterator position{};
  bool armed = false;
};

// One epoll instance and the thread that runs it. Everything but stop(), handOver() and
// connectionCount() must be called on the loop's own thread.
class EventLoop {
 public:
  // Takes a connected socket handed over from another thread, on this loop's thread.
  using Adopt = void (*)(EventLoop& loop, int fd, void* context);
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // 0, or the errno of creating the loop.
  int creationError() const noexcept { return creationError_; }

  // 0 or errno.
  int add(int fd, std::uint32_t events, Watch& watch) noexcept;
  int remove(int fd) noexcept;

  void arm(LoopTimer& timer, LoopClock::time_point deadline);
  void disarm(LoopTimer& timer) noexcept;

  // Runs until stop() is called; handlers and timers run on the calling thread.
  void run();
  // May be called from any thread.
  void stop() noexcept;

  // Where sockets handed over to this loop go; set before the loop runs.
  void setAdopt(Adopt adopt, void* context) noexcept {
    adopt_ = adopt;
    adoptContext_ = context;
  }
  // Passes a connected socket to this loop, from any thread; the loop adopts it soon after.
  void handOver(int fd);

  // The connections this loop serves, as its streams count them; read from any thread.
  void connectionOpened() noexcept { connections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() noexcept { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint32_t connectionCount() const noexcept { return connections_.load(std::memory_order_relaxed); }

 private:
  int waitTimeoutMs() const noexcept;
  void runExpiredTimers();
  void onWake();
  // Makes the loop's epoll_wait return, from any thread.
  void wake() noexcept;

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int creationError_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> connections_{0};
  struct WakeWatch : Watch {
    EventLoop* loop = nullptr;
  } wakeWatch_;
  std::multimap<LoopClock::time_point, LoopTimer*> timers_;
  Adopt adopt_ = nullptr;
  void* adoptContext_ = nullptr;
  std::mutex handedOverMutex_;
  std::vector<int> handedOver_;
};

}  // namespace kestrin::net
