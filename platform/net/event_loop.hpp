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

#include "platform/net/socket_ring.hpp"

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

  // Reads and sends made together, where the system offers io_uring: the reads that the watches
  // of one readiness batch ask for are made in one system call, and the sends queued while the
  // loop runs its handlers in one more before it next waits, instead of one call for each.

  // From a watch's handler: a read of fd, up to size bytes, made with the other reads of this
  // batch; `deliver` runs once all of them are made, and the watch then takes its bytes with
  // takeQueuedRead. False when reads are not batched (no ring, or the batch is full): read directly.
  bool queueRead(int fd, std::uint32_t size, Watch& watch, void (*deliver)(Watch&)) noexcept;
  // In `deliver`: the read made for fd, once; null when the loop could not make it, and the
  // watch reads directly. What a watch does not take is lost.
  const Transfer* takeQueuedRead(int fd) noexcept;

  // From code running on the loop's thread inside run(): a send of the first size bytes of data
  // (copied; at most queuedSendSize), made with the other sends queued before the loop next
  // waits; `sent` runs once all of them are made, and the watch then takes the result with
  // takeSent. False when sends are not batched now: send directly.
  bool queueSend(int fd, const char* data, std::size_t size, Watch& watch, void (*sent)(Watch&)) noexcept;
  // In `sent`: the send for fd, once; its buffer holds the bytes until `sent` returns, and its
  // result is Transfer::notMade when the loop did not make it, for the watch to make directly.
  const Transfer* takeSent(int fd) noexcept;

  bool batchesTransfers() const noexcept { return ring_.isOpen(); }

  static constexpr std::size_t batchSize = 64;
  static constexpr std::uint32_t queuedReadSize = 2048;
  static constexpr std::uint32_t queuedSendSize = 1024;

 private:
  int waitTimeoutMs() const noexcept;
  void deliverQueuedReads();
  void flushQueuedSends();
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

  // A queued transfer's watch and what to call once it is made.
  struct Waiting {
    Watch* watch;
    void (*done)(Watch&);
  };
  // Sends queued while one round of senders is told its results go to the other round, so
  // that the told round's buffers stay as they were until each sender has taken its result.
  struct SendRound {
    std::array<Transfer, batchSize> sends;
    std::array<Waiting, batchSize> senders;
    char* space;
  };
  SocketRing ring_;
  bool insideRun_ = false;  // sends may be queued: run() will make them before it next waits
  // batchSize reads of queuedReadSize, then two rounds of batchSize sends of queuedSendSize;
  // pages are touched only as batches grow.
  std::unique_ptr<char[]> transferSpace_;
  std::array<Transfer, batchSize> reads_;
  std::array<Waiting, batchSize> readers_;
  std::size_t queuedReads_ = 0;
  Transfer* delivering_ = nullptr;
  std::array<SendRound, 2> sendRounds_;
  unsigned sendRound_ = 0;
  std::size_t queuedSends_ = 0;
  Transfer* sentNow_ = nullptr;
};

}  // namespace kestrin::net
