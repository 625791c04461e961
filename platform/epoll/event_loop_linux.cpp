#include "platform/epoll/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestrin::net {

EventLoop::EventLoop(Batching batching) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    creationError_ = errno;
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    creationError_ = errno;
    return;
  }
  // Wakes the loop to see stopping_ and to run what other threads posted.
  wakeWatch_.loop = this;
  wakeWatch_.onEvents = [](Watch& watch, std::uint32_t) { static_cast<WakeWatch&>(watch).loop->onWake(); };
  creationError_ = add(wakeFd_, EPOLLIN | EPOLLET, wakeWatch_);
  // Without a ring, every read and every send is made directly.
  if (creationError_ == 0 && batching == Batching::WhereOffered) transfers_.open();
}

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

int EventLoop::add(int fd, std::uint32_t events, Watch& watch) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watch;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int EventLoop::remove(int fd) noexcept {
  epoll_event unused{};
  return ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &unused) == 0 ? 0 : errno;
}

void EventLoop::arm(LoopTimer& timer, LoopClock::time_point deadline) {
  disarm(timer);
  timer.position = timers_.emplace(deadline, &timer);
  timer.armed = true;
}

void EventLoop::disarm(LoopTimer& timer) noexcept {
  if (!timer.armed) return;
  timers_.erase(timer.position);
  timer.armed = false;
}

int EventLoop::waitTimeoutMs() const noexcept {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - LoopClock::now();
  if (left <= LoopClock::duration::zero()) return 0;
  // Rounded up, so that the loop does not wake just before the deadline and spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::runExpiredTimers() {
  const auto now = LoopClock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    LoopTimer& timer = *timers_.begin()->second;
    timers_.erase(timers_.begin());
    timer.armed = false;
    timer.onExpired(timer);
  }
}

void EventLoop::run() {
  std::array<epoll_event, 256> events;
  insideRun_ = true;
  while (!stopping_.load(std::memory_order_relaxed)) {
    const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), waitTimeoutMs());
    // Handlers only ever close their own descriptor, so no later entry of this batch can name
    // a freed watch; timers run between batches for the same reason.
    for (int i = 0; i < count; ++i) {
      Watch& watch = *static_cast<Watch*>(events[i].data.ptr);
      watch.onEvents(watch, events[i].events);
    }
    // The reads of one batch are delivered after all of its events, so no read can race a
    // handler of the same batch; each watch only ever closes its own descriptor.
    if (transfers_.hasQueuedReads()) transfers_.deliverReads();
    if (!timers_.empty()) runExpiredTimers();
    // Nothing queued may wait past this point: the next wait may be long.
    if (transfers_.hasQueuedSends()) transfers_.flushSends();
  }
  insideRun_ = false;
}

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  wake();
}

void EventLoop::onWake() {
  std::uint64_t count = 0;
  (void)!::read(wakeFd_, &count, sizeof count);
  {
    std::lock_guard lock(postedMutex_);
    running_.swap(posted_);
  }
  for (auto& work : running_) work();
  running_.clear();
}

void EventLoop::stop() noexcept {
  stopping_.store(true, std::memory_order_relaxed);
  wake();
}

void EventLoop::wake() noexcept {
  if (wakeFd_ < 0) return;
  // A lost wake leaves posted work, a new connection say, waiting for an event that may never
  // come, so a failed write is tried again. EAGAIN means the counter is full: a wake is pending.
  const std::uint64_t one = 1;
  for (int tries = 0; tries < 100; ++tries) {
    if (::write(wakeFd_, &one, sizeof one) == sizeof one || errno == EAGAIN) return;
  }
}

}  // namespace kestrin::net
