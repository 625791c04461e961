#pragma once
// Linux only: the readiness loop the server's connections run on.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/receive_ring.hpp"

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
  // Whether the reads of one readiness batch are made together through io_uring where the
  // system offers it, or always one by one.
  enum class ReadBatching : bool { WhereOffered, Off };

  explicit EventLoop(ReadBatching batching = ReadBatching::WhereOffered);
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

  // From a watch's handler: a read of fd, up to capacity bytes, made for the watch together with
  // the other reads asked for in the same readiness batch, in one system call; `deliver` runs
  // once all of them are made, and the watch then takes its bytes with takeQueuedRead. False when
  // reads are not batched here (no receive ring, or the batch is full): read directly.
  bool queueRead(int fd, std::uint32_t capacity, Watch& watch, void (*deliver)(Watch&)) noexcept;
  // In `deliver`: the read made for fd, once; null when there is none (the loop could not make
  // it), and the watch reads directly. What a watch does not take is lost.
  const Receive* takeQueuedRead(int fd) noexcept;
  bool batchesReads() const noexcept { return ring_.isOpen(); }

  static constexpr std::size_t readBatchSize = 128;
  static constexpr std::uint32_t queuedReadSize = 2048;

 private:
  int waitTimeoutMs() const noexcept;
  void deliverQueuedReads();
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

  struct Reader {
    Watch* watch;
    void (*deliver)(Watch&);
  };
  ReceiveRing ring_;
  std::unique_ptr<char[]> readSpace_;  // readBatchSize reads of queuedReadSize, touched as used
  std::array<Receive, readBatchSize> reads_;
  std::array<Reader, readBatchSize> readers_;
  std::size_t queuedReads_ = 0;
  Receive* delivering_ = nullptr;
};

}  // namespace kestrin::net
