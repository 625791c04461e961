#pragma once
// Linux only: many non-blocking socket reads, or sends, made in one system call through an io_uring.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrin::net {

// One read or send of a batch: up to `size` bytes of `fd` into, or out of, `buffer`. `result`
// comes back as the byte count (0 for a read once the peer has ended its side), or -errno
// (-EAGAIN: nothing to read, or no room to send, just now).
struct Transfer {
  int fd;
  std::uint32_t size;
  char* buffer;
  int result;

  static constexpr int notMade = -0x7fffffff;  // the ring could not make this one: make it directly
};

// A ring used synchronously: every transfer is made without waiting and has its result when the
// call returns, so nothing is ever in flight between two calls and a socket closed after one
// needs no cancelling.
//
// Invariant: a buffer handed to the kernel must stay valid and untouched until its transfer ends;
// every call reaps all it submitted (or ends them by closing the ring) before it returns.
class SocketRing {
 public:
  SocketRing() = default;
  ~SocketRing();
  SocketRing(const SocketRing&) = delete;
  SocketRing& operator=(const SocketRing&) = delete;

  // Sets up a ring for batches of up to `entries`; false (and the ring stays closed) where the
  // system offers none: too old a kernel, io_uring turned off, or refused by a system call filter.
  bool open(unsigned entries) noexcept;
  bool isOpen() const noexcept { return ringFd_ >= 0; }
  unsigned capacity() const noexcept { return entries_; }

  // Make the transfers of `batch` and fill in their results. One the ring could not make (it is
  // closed or failed, or the batch is longer than capacity()) is left at Transfer::notMade.
  void receiveBatch(std::span<Transfer> batch) noexcept;
  void sendBatch(std::span<Transfer> batch) noexcept;

 private:
  void close() noexcept;
  bool answersWithoutWaiting() noexcept;
  void transferBatch(std::span<Transfer> batch, std::uint8_t operation) noexcept;
  // Queues the transfers and hands them to the kernel; how many it took.
  std::size_t submit(std::span<const Transfer> batch, std::uint8_t operation) noexcept;
  // Takes the results the kernel has posted; how many.
  std::size_t reap(std::span<Transfer> batch) noexcept;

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
