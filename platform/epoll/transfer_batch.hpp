#pragma once
// Linux only: reads and sends of many sockets made together, one system call for each batch,
// through an io_uring where the system offers one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/epoll/socket_ring.hpp"
#include "platform/epoll/watch.hpp"

namespace kestrin::net {

// The reads that watches ask for are made together when deliverReads() is called, and the sends
// queued until flushSends() together then; each watch is called back once its transfer is made,
// and takes its result. Used on one thread only.
//
// Two invariants it rests on:
// - Nothing is in flight between two calls: the ring makes every transfer without waiting, so a
//   socket closed after a call needs no cancelling.
// - A send's bytes stay in place until its sender has been told: senders told their results
//   queue further sends into the other of two rounds.
class TransferBatch {
 public:
  static constexpr std::size_t batchSize = 64;
  static constexpr std::uint32_t queuedReadSize = 2048;
  static constexpr std::uint32_t queuedSendSize = 1024;

  TransferBatch() = default;
  TransferBatch(const TransferBatch&) = delete;
  TransferBatch& operator=(const TransferBatch&) = delete;

  // Opens the ring and its transfer space; false (and every transfer is then made directly)
  // where the system offers no ring.
  bool open();
  bool isOpen() const noexcept { return ring_.isOpen(); }

  // A read of fd, up to size bytes (at most queuedReadSize), made with the others at
  // deliverReads; `deliver` then runs, and the watch takes its bytes with takeQueuedRead. False
  // when reads are not batched (no ring, or the batch is full): read directly.
  bool queueRead(int fd, std::uint32_t size, Watch& watch, void (*deliver)(Watch&)) noexcept;
  // In `deliver`: the read made for fd, once; null when it was not made, and the watch reads
  // directly. What a watch does not take is lost.
  const Transfer* takeQueuedRead(int fd) noexcept;
  bool hasQueuedReads() const noexcept { return queuedReads_ > 0; }
  // Makes the queued reads and delivers them. A lone read gains nothing from the ring: it is
  // delivered not made, for its watch to make.
  void deliverReads();

  // A send of the first size bytes of data (copied; at most queuedSendSize), made with the others
  // at flushSends; `sent` then runs, and the watch takes the result with takeSent. False when
  // sends are not batched (no ring, too large, or the round is full): send directly.
  bool queueSend(int fd, const char* data, std::size_t size, Watch& watch, void (*sent)(Watch&)) noexcept;
  // In `sent`: the send for fd, once; its buffer holds the bytes until `sent` returns, and its
  // result is Transfer::notMade when it was not made, for the watch to make directly.
  const Transfer* takeSent(int fd) noexcept;
  bool hasQueuedSends() const noexcept { return queuedSends_ > 0; }
  // Makes the queued sends and tells their senders, round after round until none is queued.
  void flushSends();

 private:
  // A queued transfer's watch and what to call once it is made.
  struct Waiting {
    Watch* watch;
    void (*done)(Watch&);
  };
  struct SendRound {
    std::array<Transfer, batchSize> sends;
    std::array<Waiting, batchSize> senders;
    char* space;
  };

  SocketRing ring_;
  // batchSize reads of queuedReadSize, then two rounds of batchSize sends of queuedSendSize;
  // pages are touched only as batches grow.
  std::unique_ptr<char[]> space_;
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
