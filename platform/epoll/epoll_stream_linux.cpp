#include "platform/epoll/epoll_stream.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/server/connection_stream.hpp"

namespace kestrin::net {

static_assert(ConnectionStream<EpollStream>);

namespace {

constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t writeEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

bool wouldBlock(int code) noexcept { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

EpollStream::EpollStream(EpollStream&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

IoResult EpollStream::read(char* data, std::size_t capacity) noexcept {
  readSize_ = static_cast<std::uint16_t>(std::min<std::size_t>(readSize_, capacity));
  if (const Transfer* queued = loop_->takeQueuedRead(fd_)) return readQueued(*queued, data, capacity);
  return readDirect(data, capacity);
}

IoResult EpollStream::readQueued(const Transfer& queued, char* data, std::size_t capacity) noexcept {
  if (queued.result > 0) std::memcpy(data, queued.buffer, static_cast<std::size_t>(queued.result));
  if (queued.result != static_cast<int>(queued.size)) return afterRead(queued.result, queued.size);
  // The loop's read filled its space and more may be waiting: read on into the rest, so that
  // the caller sees what one read of its whole buffer would have brought.
  std::uint32_t got = queued.size;
  if (got < capacity) {
    const IoResult more = readDirect(data + got, capacity - got);
    if (more.status == IoStatus::Done) got += more.size;
  }
  return {got, IoStatus::Done};
}

IoResult EpollStream::readDirect(char* data, std::size_t capacity) noexcept {
  capacity = std::min(capacity, maxIoSize);
  for (;;) {
    const ssize_t got = ::recv(fd_, data, capacity, 0);
    if (got < 0 && errno == EINTR) continue;
    return afterRead(got < 0 ? -errno : got, capacity);
  }
}

IoResult EpollStream::afterRead(long got, std::size_t asked) noexcept {
  if (got > 0) {
    // A read that did not fill the buffer emptied the receive queue; any later arrival is a
    // new edge. Once the peer has ended its side no edge follows, so the end stays readable.
    if (static_cast<std::size_t>(got) < asked) readReady_ = peerClosed_;
    return {static_cast<std::uint32_t>(got), IoStatus::Done};
  }
  if (got == 0) return {0, IoStatus::EndOfInput};
  if (!wouldBlock(static_cast<int>(-got))) return {0, IoStatus::Failed};
  readReady_ = false;
  return {0, IoStatus::WouldBlock};
}

IoResult EpollStream::sendDirect(const char* data, std::size_t size) noexcept {
  size = std::min(size, maxIoSize);
  for (;;) {
    const ssize_t put = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    return afterSend(put < 0 ? -errno : put, size);
  }
}

IoResult EpollStream::afterSend(long put, std::size_t size) noexcept {
  if (put >= 0) {
    if (static_cast<std::size_t>(put) < size) writeReady_ = false;
    return {static_cast<std::uint32_t>(put), IoStatus::Done};
  }
  if (!wouldBlock(static_cast<int>(-put))) return {0, IoStatus::Failed};
  writeReady_ = false;
  return {0, IoStatus::WouldBlock};
}

EpollStream::ReadinessWait EpollStream::readable() noexcept { return ReadinessWait(*this); }

EpollStream::TimedReadinessWait EpollStream::readableBefore(LoopClock::time_point deadline) noexcept {
  return TimedReadinessWait(*this, deadline);
}

EpollStream::SendNow EpollStream::sendNow(std::string& bytes) noexcept {
  sending_ = &bytes;
  return SendNow(*this);
}

EpollStream::SendAll EpollStream::sendAll(std::string& bytes) noexcept {
  sending_ = &bytes;
  return SendAll(*this);
}

void EpollStream::shutdownSend() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void EpollStream::close() noexcept {
  // Closing also takes the descriptor out of the loop's epoll set.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool EpollStream::ensureRegistered() noexcept {
  if (registered_) return true;
  Watch::onEvents = [](Watch& watch, std::uint32_t events) { static_cast<EpollStream&>(watch).onEvents(events); };
  if (loop_->add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, *this) != 0) return false;
  registered_ = true;
  return true;
}

bool EpollStream::suspend(std::coroutine_handle<> coroutine, Want want) noexcept {
  if (!ensureRegistered()) return false;
  want_ = want;
  waiter_ = coroutine;
  return true;
}

void EpollStream::resumeWaiter() noexcept {
  loop_->disarm(*this);
  want_ = Nothing;
  std::exchange(waiter_, {}).resume();
}

void EpollStream::onEvents(std::uint32_t events) noexcept {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
  if (events & readEvents) readReady_ = true;
  if (events & writeEvents) writeReady_ = true;
  if (want_ == Readable && readReady_) {
    // The read the waiter makes next is made by the loop, with the other reads of this batch.
    const auto deliver = [](Watch& watch) { static_cast<EpollStream&>(watch).resumeWaiter(); };
    if ((events & EPOLLIN) && loop_->queueRead(fd_, readSize_, *this, deliver)) return;
    resumeWaiter();
  } else if (want_ == Writable && writeReady_ && sendPending()) {
    resumeWaiter();
  }
}

// Writes what sending_ holds; true once that is finished, by success or by failure (writeOk_).
bool EpollStream::sendPending() noexcept {
  std::string& bytes = *sending_;
  std::size_t sent = sendingOffset_;
  while (sent < bytes.size() && writeReady_) {
    const IoResult put = sendDirect(bytes.data() + sent, bytes.size() - sent);
    if (put.status == IoStatus::Failed) {
      bytes.clear();
      sendingOffset_ = 0;
      writeOk_ = false;
      return true;
    }
    sent += put.size;
  }
  if (sent < bytes.size()) {
    sendingOffset_ = static_cast<std::uint32_t>(sent);
    return false;
  }
  bytes.clear();
  sendingOffset_ = 0;
  writeOk_ = true;
  return true;
}

bool EpollStream::TimedReadinessWait::await_suspend(std::coroutine_handle<> coroutine) noexcept {
  if (!ReadinessWait::await_suspend(coroutine)) return false;
  stream_.onExpired = [](LoopTimer& timer) { static_cast<EpollStream&>(timer).resumeWaiter(); };
  try {
    stream_.loop_->arm(stream_, deadline_);
  } catch (const std::bad_alloc&) {
    // Without its deadline the wait could last for ever: it ends at once instead, unready.
    stream_.want_ = Nothing;
    stream_.waiter_ = {};
    return false;
  }
  return true;
}

bool EpollStream::SendNow::await_ready() noexcept {
  const auto sent = [](Watch& watch) { std::exchange(static_cast<EpollStream&>(watch).waiter_, {}).resume(); };
  std::string& bytes = *stream_.sending_;
  if (stream_.writeReady_ && stream_.loop_->queueSend(stream_.fd_, bytes.data(), bytes.size(), stream_, sent)) {
    stream_.want_ = QueuedSend;
    return false;
  }
  return true;  // await_resume sends at once
}

void EpollStream::SendNow::await_suspend(std::coroutine_handle<> coroutine) noexcept {
  stream_.waiter_ = coroutine;
  stream_.sending_->clear();
}

IoResult EpollStream::SendNow::await_resume() noexcept {
  std::string& bytes = *stream_.sending_;
  if (stream_.want_ != QueuedSend) return stream_.sendDirect(bytes.data(), bytes.size());
  stream_.want_ = Nothing;
  const Transfer* sent = stream_.loop_->takeSent(stream_.fd_);
  if (sent == nullptr) return {0, IoStatus::Failed};  // not reached: the loop resumes a sender with its result
  // A send the loop did not make (a lone one, or the ring failed) is made here, from its copy.
  const IoResult result = sent->result == Transfer::notMade ? stream_.sendDirect(sent->buffer, sent->size)
                                                            : stream_.afterSend(sent->result, sent->size);
  // Not all of it went: the caller gets its bytes back, as after a short direct send.
  if (result.size < sent->size) bytes.assign(sent->buffer, sent->size);
  return result;
}

bool EpollStream::SendAll::await_suspend(std::coroutine_handle<> coroutine) noexcept {
  if (stream_.suspend(coroutine, Writable)) return true;
  stream_.sending_->clear();
  stream_.sendingOffset_ = 0;
  stream_.writeOk_ = false;
  return false;
}

}  // namespace kestrin::net
