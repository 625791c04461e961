// The log queue between the serving threads and the one writer: order, whole lines, the bounds,
// the count of what was dropped and where its report stands, and the bounded wait of an exit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/log_queue.hpp"

namespace kestrin::os {
namespace {

using namespace std::chrono_literals;

// The sink is a plain function, so the test's standard error is this one object: it records
// what got through, and can be made to refuse lines (a reader gone) or to hold the writer
// inside a write (a reader that stalls) until it is let go.
struct FakeStderr {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<LogEvent> events;
  bool refusing = false;
  bool stalled = false;
  bool writerInside = false;

  static bool write(std::string_view line, LogEvent event) noexcept {
    FakeStderr& self = instance();
    std::unique_lock lock(self.mutex);
    self.writerInside = true;
    self.changed.notify_all();
    self.changed.wait(lock, [&] { return !self.stalled; });
    self.writerInside = false;
    if (self.refusing) return false;
    self.lines.emplace_back(line);
    self.events.push_back(event);
    self.changed.notify_all();
    return true;
  }

  static FakeStderr& instance() {
    static FakeStderr fake;
    return fake;
  }

  void reset() {
    std::lock_guard lock(mutex);
    lines.clear();
    events.clear();
    refusing = false;
    stalled = false;
    writerInside = false;
  }

  void stall() {
    std::lock_guard lock(mutex);
    stalled = true;
  }

  void refuse(bool value) {
    std::lock_guard lock(mutex);
    refusing = value;
  }

  void release() {
    std::lock_guard lock(mutex);
    stalled = false;
    changed.notify_all();
  }

  // Waits (bounded) until the writer is held inside a write.
  bool waitForWriterInside() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return writerInside; });
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::vector<LogEvent> receivedEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class LogQueueTest : public testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override { fake().release(); }
  static FakeStderr& fake() { return FakeStderr::instance(); }
};

constexpr LogQueue::Bounds fourLines{4, 1 << 20};

std::string line(int n) { return "line " + std::to_string(n) + "\n"; }

// The report's words after its stamp, which the queue adds.
std::string withoutStamp(const std::string& text) { return text.size() > 20 ? text.substr(20) : text; }

TEST_F(LogQueueTest, BeforeTheWriterStartsEachLineIsWrittenByItsCaller) {
  LogQueue queue(FakeStderr::write, fourLines);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(queue.push(line(i)));
  // Written before push returned: no writer thread, no bound.
  EXPECT_EQ(fake().received(), (std::vector<std::string>{line(0), line(1), line(2), line(3), line(4), line(5)}));
  EXPECT_TRUE(queue.flush(0ms));
}

TEST_F(LogQueueTest, QueuedLinesArriveWholeAndInOrder) {
  LogQueue queue(FakeStderr::write, {});
  queue.start();
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back(line(i));
    EXPECT_TRUE(queue.push(line(i)));
  }
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(fake().received(), expected);
  EXPECT_EQ(queue.dropped(), 0u);
}

TEST_F(LogQueueTest, EachLineReachesTheSinkWithItsEventAndTheDropReportWithNone) {
  LogQueue queue(FakeStderr::write, {});
  EXPECT_TRUE(queue.push("the start\n", LogEvent::Started));  // directly, before serving
  queue.start();
  fake().refuse(true);
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  fake().refuse(false);
  queue.push("short of descriptors\n", LogEvent::AcceptShortage);
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(fake().receivedEvents(),
            (std::vector<LogEvent>{LogEvent::Started, LogEvent::AcceptShortage, LogEvent::None}));
}

TEST_F(LogQueueTest, AStalledReaderDropsWhatExceedsTheBoundAndTheReportFollowsTheKeptLines) {
  LogQueue queue(FakeStderr::write, fourLines);
  fake().stall();
  queue.start();
  // The writer takes line 0 and is held in its write; three more fit beside it.
  ASSERT_TRUE(queue.push(line(0)));
  ASSERT_TRUE(fake().waitForWriterInside());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.push(line(i)));
  for (int i = 4; i < 10; ++i) EXPECT_FALSE(queue.push(line(i)));
  EXPECT_EQ(queue.dropped(), 6u);

  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], line(i));
  EXPECT_EQ(withoutStamp(got[4]), "log: 6 lines dropped while standard error was not taking them\n");

  // Once it keeps up again, nothing more is dropped or reported.
  EXPECT_TRUE(queue.push(line(10)));
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(fake().received().back(), line(10));
  EXPECT_EQ(fake().received().size(), 6u);
}

TEST_F(LogQueueTest, TheByteBoundDropsToo) {
  LogQueue queue(FakeStderr::write, {100, 20});
  fake().stall();
  queue.start();
  ASSERT_TRUE(queue.push(line(0)));
  ASSERT_TRUE(fake().waitForWriterInside());
  EXPECT_TRUE(queue.push(line(1)));                 // 14 bytes with line 0's 7
  EXPECT_FALSE(queue.push(std::string(30, 'x')));  // more than the bound holds even alone
  EXPECT_FALSE(queue.push(line(2)));               // 21 bytes
  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], line(1));
  EXPECT_EQ(withoutStamp(got[2]), "log: 2 lines dropped while standard error was not taking them\n");
}

TEST_F(LogQueueTest, LinesARefusingReaderLostAreReportedOnceLinesGetThroughAgain) {
  LogQueue queue(FakeStderr::write, {});
  queue.start();
  fake().refuse(true);
  for (int i = 0; i < 3; ++i) queue.push(line(i));
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_TRUE(fake().received().empty());
  EXPECT_EQ(queue.dropped(), 3u);

  fake().refuse(false);
  queue.push(line(3));
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], line(3));
  EXPECT_EQ(withoutStamp(got[1]), "log: 3 lines dropped while standard error was not taking them\n");
}

TEST_F(LogQueueTest, OneDroppedLineIsReportedInTheSingular) {
  LogQueue queue(FakeStderr::write, {});
  queue.start();
  fake().refuse(true);
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  fake().refuse(false);
  queue.push(line(1));
  ASSERT_TRUE(queue.flush(5s));
  ASSERT_EQ(fake().received().size(), 2u);
  EXPECT_EQ(withoutStamp(fake().received()[1]), "log: 1 line dropped while standard error was not taking them\n");
}

TEST_F(LogQueueTest, AnUrgentLineIsQueuedEvenWhenTheQueueIsFull) {
  LogQueue queue(FakeStderr::write, fourLines);
  fake().stall();
  queue.start();
  queue.push(line(0));
  ASSERT_TRUE(fake().waitForWriterInside());
  for (int i = 1; i <= 4; ++i) queue.push(line(i));
  EXPECT_TRUE(queue.push("the last line\n", LogEvent::None, LogQueue::Urgency::Urgent));
  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "the last line\n");
}

TEST_F(LogQueueTest, FlushGivesUpAfterItsBoundWhileTheReaderStalls) {
  LogQueue queue(FakeStderr::write, {});
  fake().stall();
  queue.start();
  queue.push(line(0));
  ASSERT_TRUE(fake().waitForWriterInside());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.flush(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  fake().release();
  EXPECT_TRUE(queue.flush(5s));
}

TEST_F(LogQueueTest, ManyThreadsLoggingAtOnceEachKeepTheirOrderAndEveryLineIsWhole) {
  constexpr int threads = 4;
  constexpr int perThread = 300;
  // Room for every line, so that none is dropped however the threads run.
  LogQueue queue(FakeStderr::write, {threads * perThread, 1 << 24});
  queue.start();
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&queue, t] {
      for (int i = 0; i < perThread; ++i) queue.push("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& logger : loggers) logger.join();
  ASSERT_TRUE(queue.flush(5s));
  std::vector<int> next(threads, 0);
  for (const std::string& got : fake().received()) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(got.c_str(), "thread %d line %d\n", &t, &i), 2) << got;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<size_t>(t)] = i + 1;
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], perThread);
}

}  // namespace
}  // namespace kestrin::os
