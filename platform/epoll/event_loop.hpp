#pragma once
// Linux only: the readiness loop the server's connections run on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/epoll/transfer_batch.hpp"
#include "platform/epoll/watch.hpp"

namespace kestrin::net {

using LoopClock = std::chrono::steady_clock;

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
  // Whether reads and sends are batched through io_uring where the system offers it, or always
  // made one by one.
  enum class Batching : bool { WhereOffered, Off };

  explicit EventLoop(Batching batching = Batching::WhereOffered);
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

  // Reads and sends made together, where the system offers io_uring (see TransferBatch): the
  // reads that the watches of one readiness batch ask for are made in one system call once
  // all its handlers have run, and the sends queued while the loop runs its handlers in one
  // more before it next waits, instead of one call for each.

  // From a watch's handler (see TransferBatch::queueRead).
  bool queueRead(int fd, std::uint32_t size, Watch& watch, void (*deliver)(Watch&)) noexcept {
    return transfers_.queueRead(fd, size, watch, deliver);
  }
  const Transfer* takeQueuedRead(int fd) noexcept { return transfers_.takeQueuedRead(fd); }

  // From code running on the loop's thread inside run() (see TransferBatch::queueSend); false
  // outside it: send directly.
  bool queueSend(int fd, const char* data, std::size_t size, Watch& watch, void (*sent)(Watch&)) noexcept {
    return insideRun_ && transfers_.queueSend(fd, data, size, watch, sent);
  }
  const Transfer* takeSent(int fd) noexcept { return transfers_.takeSent(fd); }

  bool batchesTransfers() const noexcept { return transfers_.isOpen(); }

  static constexpr std::size_t batchSize = TransferBatch::batchSize;
  static constexpr std::uint32_t queuedReadSize = TransferBatch::queuedReadSize;
  static constexpr std::uint32_t queuedSendSize = TransferBatch::queuedSendSize;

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

  TransferBatch transfers_;
  bool insideRun_ = false;  // sends may be queued: run() will make them before it next waits
};

}  // namespace kestrin::net
