#pragma once
// Linux only: many non-blocking socket reads made in one system call, through an io_uring.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrin::net {

// One read of the batch: up to `capacity` bytes of `fd` into `buffer`. `result` comes back as the
// byte count, 0 once the peer has ended its side, or -errno (-EAGAIN: nothing was there).
struct Receive {
  int fd;
  std::uint32_t capacity;
  char* buffer;
  int result;

  static constexpr int notMade = -0x7fffffff;  // the ring could not make this read: make it directly
};

// A ring used synchronously: every read is made without waiting and has its result when
// receiveAll returns, so no read is ever in flight between two calls and a socket closed after
// one needs no cancelling.
class ReceiveRing {
 public:
  ReceiveRing() = default;
  ~ReceiveRing();
  ReceiveRing(const ReceiveRing&) = delete;
  ReceiveRing& operator=(const ReceiveRing&) = delete;

  // Sets up a ring for batches of up to `entries` reads; false (and the ring stays closed) where
  // the system offers none: too old a kernel, io_uring turned off, or refused by a system call filter.
  bool open(unsigned entries) noexcept;
  bool isOpen() const noexcept { return ringFd_ >= 0; }
  unsigned capacity() const noexcept { return entries_; }

  // Makes the reads of `batch` and fills in their results. A read it could not make (the ring is
  // closed or failed, or the batch is longer than capacity()) is left at Receive::notMade.
  void receiveAll(std::span<Receive> batch) noexcept;

 private:
  void close() noexcept;
  // Queues the reads and hands them to the kernel; how many it took.
  std::size_t submit(std::span<const Receive> batch) noexcept;
  // Takes the results the kernel has posted; how many.
  std::size_t reap(std::span<Receive> batch) noexcept;

  int ringFd_ = -1;
  unsigned entries_ = 0;
  void* ringMemory_ = nullptr;
  std::size_t ringBytes_ = 0;
  void* entryMemory_ = nullptr;
  std::size_t entryBytes_ = 0;
  // Into the shared ring memory.
  std::uint32_t* sqTail_ = nullptr;
  std::uint32_t sqMask_ = 0;
  std::uint32_t* sqArray_ = nullptr;
  std::uint32_t* cqHead_ = nullptr;
  std::uint32_t* cqTail_ = nullptr;
  std::uint32_t cqMask_ = 0;
  void* cqEntries_ = nullptr;
};

}  // namespace kestrin::net
