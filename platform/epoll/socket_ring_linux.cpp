#include "platform/epoll/socket_ring.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrin::net {

namespace {

int ringSetup(unsigned entries, io_uring_params& params) noexcept {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

int ringEnter(int fd, unsigned toSubmit, unsigned minComplete, unsigned flags) noexcept {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, toSubmit, minComplete, flags, nullptr, 0));
}

// The ring's head and tail words are shared with the kernel: acquire what it published, release
// what this side publishes.
std::uint32_t loadAcquire(std::uint32_t* word) noexcept {
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

void storeRelease(std::uint32_t* word, std::uint32_t value) noexcept {
  std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

template <typename T>
T* at(void* base, std::uint32_t offset) noexcept {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

SocketRing::~SocketRing() { close(); }

void SocketRing::close() noexcept {
  if (entryMemory_) ::munmap(entryMemory_, entryBytes_);
  if (ringMemory_) ::munmap(ringMemory_, ringBytes_);
  // Closing the ring also ends anything still in it.
  if (ringFd_ >= 0) ::close(ringFd_);
  entryMemory_ = ringMemory_ = nullptr;
  ringFd_ = -1;
  entries_ = 0;
}

bool SocketRing::open(unsigned entries) noexcept {
  io_uring_params params{};
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
  int fd = ringSetup(entries, params);
  if (fd < 0 && errno == EINVAL) {
    params = {};
    fd = ringSetup(entries, params);
  }
  if (fd < 0) return false;
  ringFd_ = fd;
  // One mapping for both rings (5.4 on), and reads that poll inside the kernel (5.7 on, which
  // also has the receive operation).
  if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_FAST_POLL)) {
    close();
    return false;
  }
  entries_ = params.sq_entries;
  ringBytes_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(std::uint32_t),
                                     params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  void* ring = ::mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (ring == MAP_FAILED) {
    close();
    return false;
  }
  ringMemory_ = ring;
  entryBytes_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, entryBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) {
    close();
    return false;
  }
  entryMemory_ = sqes;
  sqTail_ = at<std::uint32_t>(ring, params.sq_off.tail);
  sqMask_ = *at<std::uint32_t>(ring, params.sq_off.ring_mask);
  sqArray_ = at<std::uint32_t>(ring, params.sq_off.array);
  cqHead_ = at<std::uint32_t>(ring, params.cq_off.head);
  cqTail_ = at<std::uint32_t>(ring, params.cq_off.tail);
  cqMask_ = *at<std::uint32_t>(ring, params.cq_off.ring_mask);
  cqEntries_ = at<void>(ring, params.cq_off.cqes);
  // The calls wait for every transfer of a batch, so none may ever wait for data or for room.
  // Kernels that would park a read of an empty socket, or a send to a full one, instead of
  // answering -EAGAIN are not used.
  const bool answersAtOnce = answersWithoutWaiting();
  if (!answersAtOnce) close();  // which also ends a parked transfer
  return answersAtOnce;
}

bool SocketRing::answersWithoutWaiting() noexcept {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
  char byte = 0;
  Transfer probe{.fd = pair[0], .size = 1, .buffer = &byte, .result = Transfer::notMade};
  bool answered = submit({&probe, 1}, IORING_OP_RECV) == 1 && (reap({&probe, 1}), probe.result == -EAGAIN);
  if (answered) {
    // Fill the other way to the brim, then offer one byte more.
    char block[4096] = {};
    while (::send(pair[1], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    while (::send(pair[1], block, 1, MSG_DONTWAIT) > 0) {
    }
    probe = {.fd = pair[1], .size = 1, .buffer = &byte, .result = Transfer::notMade};
    answered = submit({&probe, 1}, IORING_OP_SEND) == 1 && (reap({&probe, 1}), probe.result == -EAGAIN);
  }
  // A parked transfer still holds the pair; closing the ring ends it.
  ::close(pair[0]);
  ::close(pair[1]);
  return answered;
}

void SocketRing::receiveBatch(std::span<Transfer> batch) noexcept { transferBatch(batch, IORING_OP_RECV); }

void SocketRing::sendBatch(std::span<Transfer> batch) noexcept { transferBatch(batch, IORING_OP_SEND); }

void SocketRing::transferBatch(std::span<Transfer> batch, std::uint8_t operation) noexcept {
  for (Transfer& transfer : batch) transfer.result = Transfer::notMade;
  if (!isOpen()) return;
  batch = batch.first(std::min<std::size_t>(batch.size(), entries_));
  std::size_t outstanding = submit(batch, operation);
  outstanding -= reap(batch);
  while (outstanding > 0) {
    // Every transfer answers at once, so this wait is only for the kernel to post what it made.
    if (ringEnter(ringFd_, 0, static_cast<unsigned>(outstanding), IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
      // Not seen in practice. The ring is given up for good; the transfers it did not report
      // stay notMade, and their buffers are never handed to the ring again.
      close();
      return;
    }
    outstanding -= reap(batch);
  }
}

std::size_t SocketRing::submit(std::span<const Transfer> batch, std::uint8_t operation) noexcept {
  auto* sqes = static_cast<io_uring_sqe*>(entryMemory_);
  const std::uint32_t first = *sqTail_;  // only this side moves the submission tail
  std::uint32_t tail = first;
  for (std::size_t i = 0; i < batch.size(); ++i, ++tail) {
    const std::uint32_t index = tail & sqMask_;
    io_uring_sqe& sqe = sqes[index];
    sqe = {};
    sqe.opcode = operation;
    sqe.fd = batch[i].fd;
    sqe.addr = reinterpret_cast<std::uint64_t>(batch[i].buffer);
    sqe.len = batch[i].size;
    // Never waiting is what lets every result be there when the call returns; a send to a
    // peer that has gone must not raise SIGPIPE.
    sqe.msg_flags = MSG_DONTWAIT | (operation == IORING_OP_SEND ? MSG_NOSIGNAL : 0);
    sqe.user_data = i;
    sqArray_[index] = index;
  }
  storeRelease(sqTail_, tail);
  std::size_t submitted = 0;
  while (submitted < batch.size()) {
    const int got = ringEnter(ringFd_, static_cast<unsigned>(batch.size() - submitted), 0, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    submitted += static_cast<std::size_t>(got);
  }
  // What the kernel did not take is withdrawn, so that no later call submits it; those keep
  // notMade.
  storeRelease(sqTail_, first + static_cast<std::uint32_t>(submitted));
  return submitted;
}

std::size_t SocketRing::reap(std::span<Transfer> batch) noexcept {
  const auto* cqes = static_cast<const io_uring_cqe*>(cqEntries_);
  std::uint32_t head = *cqHead_;  // only this side moves the completion head
  const std::uint32_t tail = loadAcquire(cqTail_);
  std::size_t reaped = 0;
  for (; head != tail; ++head, ++reaped) {
    const io_uring_cqe& cqe = cqes[head & cqMask_];
    if (cqe.user_data < batch.size()) batch[cqe.user_data].result = cqe.res;
  }
  storeRelease(cqHead_, head);
  return reaped;
}

}  // namespace kestrin::net
