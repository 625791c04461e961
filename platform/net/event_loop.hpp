#pragma once
// Linux only: the readiness loop the server's connections run on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// One epoll instance and the thread that runs it: a scheduler that reports readiness, runs
// timers and runs what is posted to it. Which loop serves what is its users' business.
// Everything but stop() and post() must be called on the loop's own thread.
class EventLoop {
 public:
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

  // Runs work on the loop's thread soon after, in the order posted; may be called from any thread.
  void post(std::function<void()> work);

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
  struct WakeWatch : Watch {
    EventLoop* loop = nullptr;
  } wakeWatch_;
  std::multimap<LoopClock::time_point, LoopTimer*> timers_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> running_;  // kept between wakes, so posting reuses its room
};

}  // namespace kestrin::net
