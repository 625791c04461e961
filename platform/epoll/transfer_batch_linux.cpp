#include "platform/epoll/transfer_batch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrin::net {

bool TransferBatch::open() {
  if (!ring_.open(batchSize)) return false;
  constexpr std::size_t readSpace = batchSize * queuedReadSize;
  constexpr std::size_t roundSpace = batchSize * queuedSendSize;
  space_.reset(new char[readSpace + 2 * roundSpace]);
  for (std::size_t round = 0; round < 2; ++round) sendRounds_[round].space = space_.get() + readSpace + round * roundSpace;
  return true;
}

bool TransferBatch::queueRead(int fd, std::uint32_t size, Watch& watch, void (*deliver)(Watch&)) noexcept {
  if (!ring_.isOpen() || queuedReads_ == batchSize) return false;
  const std::size_t i = queuedReads_++;
  reads_[i] = {.fd = fd,
               .size = std::min(size, queuedReadSize),
               .buffer = space_.get() + i * queuedReadSize,
               .result = Transfer::notMade};
  readers_[i] = {&watch, deliver};
  return true;
}

const Transfer* TransferBatch::takeQueuedRead(int fd) noexcept {
  if (!delivering_ || delivering_->fd != fd) return nullptr;
  const Transfer* read = std::exchange(delivering_, nullptr);
  return read->result == Transfer::notMade ? nullptr : read;
}

void TransferBatch::deliverReads() {
  const std::size_t count = std::exchange(queuedReads_, 0);
  if (count > 1) ring_.receiveBatch({reads_.data(), count});
  else if (count == 1) reads_[0].result = Transfer::notMade;
  for (std::size_t i = 0; i < count; ++i) {
    delivering_ = &reads_[i];
    readers_[i].done(*readers_[i].watch);
  }
  delivering_ = nullptr;
}

bool TransferBatch::queueSend(int fd, const char* data, std::size_t size, Watch& watch, void (*sent)(Watch&)) noexcept {
  if (!ring_.isOpen() || size > queuedSendSize || queuedSends_ == batchSize) return false;
  SendRound& round = sendRounds_[sendRound_];
  const std::size_t i = queuedSends_++;
  char* space = round.space + i * queuedSendSize;
  std::memcpy(space, data, size);
  round.sends[i] = {.fd = fd, .size = static_cast<std::uint32_t>(size), .buffer = space, .result = Transfer::notMade};
  round.senders[i] = {&watch, sent};
  return true;
}

const Transfer* TransferBatch::takeSent(int fd) noexcept {
  if (!sentNow_ || sentNow_->fd != fd) return nullptr;
  return std::exchange(sentNow_, nullptr);
}

void TransferBatch::flushSends() {
  while (queuedSends_ > 0) {
    SendRound& round = sendRounds_[sendRound_];
    const std::size_t count = std::exchange(queuedSends_, 0);
    sendRound_ ^= 1;
    // A lone send gains nothing from the ring: its sender makes it, as one the ring did not make.
    if (count > 1) ring_.sendBatch({round.sends.data(), count});
    else round.sends[0].result = Transfer::notMade;
    for (std::size_t i = 0; i < count; ++i) {
      sentNow_ = &round.sends[i];
      round.senders[i].done(*round.senders[i].watch);
    }
    sentNow_ = nullptr;
  }
}

}  // namespace kestrin::net
