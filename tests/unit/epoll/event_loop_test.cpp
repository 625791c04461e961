// The Linux event loop as a scheduler: work posted from other threads, and timers.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/epoll/event_loop.hpp"
#include "tests/support/loop_driver.hpp"

namespace kestrin::net {
namespace {

using namespace std::chrono_literals;

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(loop.creationError(), 0); }
  void runLoop() { ASSERT_TRUE(driver.run()) << "the loop never stopped"; }

  EventLoop loop;
  LoopDriver driver{loop};
};

// Work posted from other threads while the loop runs is run on the loop's own thread, each
// piece once, in the order each thread posted it; work posted from posted work runs too.
TEST_F(EventLoopTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  constexpr int perThread = 200;
  std::vector<int> ran[2];
  std::vector<std::thread::id> threads;
  bool nestedRan = false;
  std::thread posters[2];
  for (int t = 0; t < 2; ++t) {
    posters[t] = std::thread([&, t] {
      for (int i = 0; i < perThread; ++i) {
        loop.post([&, t, i] {
          ran[t].push_back(i);
          threads.push_back(std::this_thread::get_id());
          if (ran[0].size() + ran[1].size() == 2 * perThread) {
            loop.post([&] {
              nestedRan = true;
              loop.stop();
            });
          }
        });
      }
    });
  }
  runLoop();
  posters[0].join();
  posters[1].join();
  std::vector<int> expected(perThread);
  for (int i = 0; i < perThread; ++i) expected[i] = i;
  EXPECT_EQ(ran[0], expected);
  EXPECT_EQ(ran[1], expected);
  EXPECT_TRUE(nestedRan);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A timer that records when it fired, and stops the loop once the last one has.
struct Recorded : LoopTimer {
  int name = 0;
  std::vector<int>* fired = nullptr;
  EventLoop* loop = nullptr;
  std::size_t stopAfter = 0;
};

void recordFiring(LoopTimer& timer) {
  auto& self = static_cast<Recorded&>(timer);
  self.fired->push_back(self.name);
  if (self.fired->size() == self.stopAfter) self.loop->stop();
}

// Timers fire in the order of their deadlines, not of their arming; a disarmed one never fires,
// and one armed again fires once, at its new deadline.
TEST_F(EventLoopTest, TimersFireInDeadlineOrderOnceEach) {
  std::vector<int> fired;
  Recorded timers[4];
  for (int i = 0; i < 4; ++i) {
    timers[i].name = i;
    timers[i].fired = &fired;
    timers[i].loop = &loop;
    timers[i].stopAfter = 3;
    timers[i].onExpired = recordFiring;
  }
  const auto now = LoopClock::now();
  loop.arm(timers[0], now + 30ms);
  loop.arm(timers[1], now + 10ms);
  loop.arm(timers[2], now + 20ms);
  loop.arm(timers[3], now + 15ms);
  loop.disarm(timers[2]);
  loop.arm(timers[1], now + 40ms);  // moved after the others
  loop.disarm(timers[2]);           // disarming twice is harmless
  runLoop();
  EXPECT_EQ(fired, (std::vector<int>{3, 0, 1}));
  for (const Recorded& timer : timers) EXPECT_FALSE(timer.armed);
}

}  // namespace
}  // namespace kestrin::net

#endif
