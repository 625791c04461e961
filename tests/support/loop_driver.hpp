#pragma once
// For the tests of the epoll server's loop and stream: runs a loop until the code under test
// stops it, never longer than five seconds, and makes the test's moves as the peer on the loop's
// thread while the code under test waits.
#include <chrono>
#include <functional>
#include <utility>

#include "platform/epoll/event_loop.hpp"

namespace kestrin::net {

class LoopDriver {
 public:
  explicit LoopDriver(EventLoop& loop) noexcept : loop_(loop) {}

  // Runs the loop until the code under test stops it; false when five seconds passed first.
  bool run() {
    struct Guard : LoopTimer {
      EventLoop* loop = nullptr;
      bool fired = false;
    } limit;
    limit.loop = &loop_;
    limit.onExpired = [](LoopTimer& timer) {
      auto& self = static_cast<Guard&>(timer);
      self.fired = true;
      self.loop->stop();
    };
    loop_.arm(limit, LoopClock::now() + std::chrono::seconds(5));
    loop_.run();
    loop_.disarm(limit);
    return !limit.fired;
  }

  // Calls move() on the loop's thread after delay. A move may ask for the next one.
  void after(std::chrono::milliseconds delay, std::function<void()> move) {
    move_ = std::move(move);
    timer_.owner = this;
    timer_.onExpired = [](LoopTimer& timer) {
      auto move = std::move(static_cast<MoveTimer&>(timer).owner->move_);
      move();
    };
    loop_.arm(timer_, LoopClock::now() + delay);
  }

 private:
  struct MoveTimer : LoopTimer {
    LoopDriver* owner = nullptr;
  };
  EventLoop& loop_;
  MoveTimer timer_;
  std::function<void()> move_;
};

}  // namespace kestrin::net
