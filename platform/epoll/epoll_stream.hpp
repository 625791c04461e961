#pragma once
// Linux only: a connected TCP socket driven by an EventLoop, for one coroutine at a time.
#include <coroutine>
#include <cstdint>
#include <string>

#include "platform/epoll/event_loop.hpp"
#include "platform/epoll/socket_ring.hpp"
#include "platform/server/io_result.hpp"

namespace kestrin::net {

// The socket is registered with the loop only when its coroutine first has to wait, edge
// triggered and for reading and writing at once, so it is never re-armed: a request answered at
// once costs no epoll call at all, and a keep-alive request costs its read and its write.
// The stream remembers readiness from the events and from reads that came back short, so a wait
// that would end at once does not suspend.
// It is its own watch and deadline timer, so the loop's callbacks find it without a pointer back.
class EpollStream : private Watch, private LoopTimer {
 public:
  EpollStream(EventLoop& loop, int fd) noexcept : loop_(&loop), fd_(fd) {}
  // Only before its first wait: the loop keeps the watch's address from then on.
  EpollStream(EpollStream&& other) noexcept;
  EpollStream& operator=(EpollStream&&) = delete;
  // A deadline still armed would leave the loop holding a freed timer.
  ~EpollStream() {
    if (loop_) loop_->disarm(*this);
    close();
  }

  IoResult read(char* data, std::size_t capacity) noexcept;

  class ReadinessWait;
  class TimedReadinessWait;
  class SendNow;
  class SendAll;
  // Each resumes with true on success; false when the connection failed or the deadline passed.
  ReadinessWait readable() noexcept;
  TimedReadinessWait readableBefore(LoopClock::time_point deadline) noexcept;
  // Sends what the socket takes of bytes now (in the loop's batch of sends, where it makes one),
  // never waiting for room; resumes with how much went. Once all of it went bytes may be left
  // empty; otherwise it holds all of it still.
  SendNow sendNow(std::string& bytes) noexcept;
  // Sends all of bytes, waiting for room as often as needed; bytes is left empty.
  SendAll sendAll(std::string& bytes) noexcept;

  void shutdownSend() noexcept;
  void close() noexcept;

 private:
  // What the coroutine waits for; QueuedSend: the loop to make the send queued with it, which
  // resumes it.
  enum Want : std::uint8_t { Nothing, Readable, Writable, QueuedSend };

  bool ensureRegistered() noexcept;
  bool suspend(std::coroutine_handle<> coroutine, Want want) noexcept;
  void resumeWaiter() noexcept;
  void onEvents(std::uint32_t events) noexcept;
  bool sendPending() noexcept;
  IoResult readDirect(char* data, std::size_t capacity) noexcept;
  // One send system call, made now, outside the loop's batch.
  IoResult sendDirect(const char* data, std::size_t size) noexcept;
  IoResult readQueued(const Transfer& queued, char* data, std::size_t capacity) noexcept;
  // What a read of asked bytes, or a send of size bytes, that came back with got or put (a byte
  // count, or -errno) means, and what it tells of the socket's readiness.
  IoResult afterRead(long got, std::size_t asked) noexcept;
  IoResult afterSend(long put, std::size_t size) noexcept;

  EventLoop* loop_;
  int fd_;
  bool registered_ = false;
  bool readReady_ = true;
  bool writeReady_ = true;
  bool peerClosed_ = false;
  bool writeOk_ = false;
  Want want_ = Nothing;
  // The smallest buffer the stream has been read into (up to 64 KiB): a read the loop makes for
  // it never brings more than its next read can take. (It fits the padding after the flags.)
  std::uint16_t readSize_ = UINT16_MAX;
  // How much of *sending_ has gone out: the rest is sent from there, never moved to the front,
  // so a client that reads a long answer slowly costs no copying. (An answer is megabytes at
  // most; the field fits the padding before waiter_.)
  std::uint32_t sendingOffset_ = 0;
  std::coroutine_handle<> waiter_{};
  std::string* sending_ = nullptr;

  friend class ReadinessWait;
  friend class TimedReadinessWait;
  friend class SendNow;
  friend class SendAll;
};

// The awaitables live in the coroutine's frame, one for each place it waits, so they hold little
// beyond the stream and keep the rest in it: an idle connection's frame holds every one of them.
// Making one starts nothing: the work starts in await_ready or await_suspend.
class EpollStream::ReadinessWait {
 public:
  explicit ReadinessWait(EpollStream& stream) noexcept : stream_(stream) {}
  bool await_ready() const noexcept { return stream_.readReady_; }
  bool await_suspend(std::coroutine_handle<> coroutine) noexcept { return stream_.suspend(coroutine, Readable); }
  // Readiness includes a failed connection: the read that follows tells which.
  bool await_resume() const noexcept { return stream_.readReady_; }

 protected:
  EpollStream& stream_;
};

// The deadline is armed once the wait suspends, and disarmed by whatever ends it.
class EpollStream::TimedReadinessWait : private ReadinessWait {
 public:
  TimedReadinessWait(EpollStream& stream, LoopClock::time_point deadline) noexcept
      : ReadinessWait(stream), deadline_(deadline) {}
  using ReadinessWait::await_ready;
  using ReadinessWait::await_resume;
  bool await_suspend(std::coroutine_handle<> coroutine) noexcept;

 private:
  LoopClock::time_point deadline_;
};

// Where the loop batches sends, a short one is queued there and the coroutine resumes once the
// batch is made; otherwise it is sent at once and the coroutine goes on without suspending.
// The bytes are in sending_, and want_ says whether they were queued.
class EpollStream::SendNow {
 public:
  explicit SendNow(EpollStream& stream) noexcept : stream_(stream) {}
  bool await_ready() noexcept;
  // Leaves the bytes empty, as every coroutine leaves the thread's output before it suspends.
  void await_suspend(std::coroutine_handle<> coroutine) noexcept;
  IoResult await_resume() noexcept;

 private:
  EpollStream& stream_;
};

// The bytes are in sending_.
class EpollStream::SendAll {
 public:
  explicit SendAll(EpollStream& stream) noexcept : stream_(stream) {}
  bool await_ready() noexcept { return stream_.sendPending(); }
  bool await_suspend(std::coroutine_handle<> coroutine) noexcept;
  bool await_resume() const noexcept { return stream_.writeOk_; }

 private:
  EpollStream& stream_;
};

}  // namespace kestrin::net
