// The log queue between the serving threads and the one writer: order, whole lines, the bounds,
// the count of what was dropped and where its report stands, and the bounded wait of an exit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/log_queue.hpp"

namespace kestrin::os {
namespace {

using namespace std::chrono_literals;

// The sink is a plain function, so the test's standard error is this one object: it records
// what got through, write by write, and can be made to refuse writes (a reader gone), to hold
// the writer inside a write (a reader that stalls: a write with a bound then times out), or to
// take only part of a write and fail (a full disk), until it is let go.
struct FakeStderr {
  struct Cut {
    std::size_t take;
    bool timedOut = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::string stream;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> bounds;
  std::vector<LogEvent> events;
  std::deque<Cut> cuts;
  bool refusing = false;
  bool stalled = false;
  bool writerInside = false;

  static WriteOutcome write(std::string_view bytes, std::chrono::milliseconds bound) noexcept {
    FakeStderr& self = instance();
    std::unique_lock lock(self.mutex);
    self.bounds.push_back(bound);
    if (self.stalled && bound != unboundedWrite) return {0, true};
    self.writerInside = true;
    self.changed.notify_all();
    self.changed.wait(lock, [&] { return !self.stalled; });
    self.writerInside = false;
    if (self.refusing) return {};
    WriteOutcome outcome{bytes.size(), false};
    if (!self.cuts.empty()) {
      outcome = {std::min(self.cuts.front().take, bytes.size()), self.cuts.front().timedOut};
      self.cuts.pop_front();
    }
    self.stream.append(bytes.substr(0, outcome.written));
    self.writes.emplace_back(bytes.substr(0, outcome.written));
    self.changed.notify_all();
    return outcome;
  }

  static void event(LogEvent event, std::string_view) noexcept {
    FakeStderr& self = instance();
    std::lock_guard lock(self.mutex);
    self.events.push_back(event);
  }

  static FakeStderr& instance() {
    static FakeStderr fake;
    return fake;
  }

  void reset() {
    std::lock_guard lock(mutex);
    stream.clear();
    writes.clear();
    bounds.clear();
    events.clear();
    cuts.clear();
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

  void cut(std::vector<Cut> next) {
    std::lock_guard lock(mutex);
    cuts.insert(cuts.end(), next.begin(), next.end());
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

  // What got through, line by line (a last part without its line feed as it stands).
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t end = std::min(stream.find('\n', at), stream.size() - 1) + 1;
      lines.push_back(stream.substr(at, end - at));
      at = end;
    }
    return lines;
  }

  std::string receivedBytes() {
    std::lock_guard lock(mutex);
    return stream;
  }

  std::vector<std::string> receivedWrites() {
    std::lock_guard lock(mutex);
    return writes;
  }

  std::vector<std::chrono::milliseconds> writeBounds() {
    std::lock_guard lock(mutex);
    return bounds;
  }

  std::vector<LogEvent> receivedEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
};

constexpr LogQueue::Sink fakeSink{FakeStderr::write, FakeStderr::event};

class LogQueueTest : public testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override { fake().release(); }
  static FakeStderr& fake() { return FakeStderr::instance(); }
};

constexpr LogQueue::Bounds fourLines{4, 1 << 20, 1000ms};

std::string line(int n) { return "line " + std::to_string(n) + "\n"; }

// The report's words after its stamp, which the queue adds.
std::string withoutStamp(const std::string& text) { return text.size() > 20 ? text.substr(20) : text; }

TEST_F(LogQueueTest, BeforeTheWriterStartsEachLineIsWrittenByItsCaller) {
  LogQueue queue(fakeSink, fourLines);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(queue.push(line(i)));
  // Written before push returned: no writer thread, no bound.
  EXPECT_EQ(fake().received(), (std::vector<std::string>{line(0), line(1), line(2), line(3), line(4), line(5)}));
  EXPECT_TRUE(queue.flush(0ms));
}

TEST_F(LogQueueTest, QueuedLinesArriveWholeAndInOrder) {
  LogQueue queue(fakeSink, {});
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

TEST_F(LogQueueTest, EachLineThatIsAnEventGoesToTheEventSinkWhetherOrNotItGotThrough) {
  LogQueue queue(fakeSink, {});
  EXPECT_TRUE(queue.push("the start\n", LogEvent::Started));  // directly, before serving
  queue.start();
  fake().refuse(true);
  queue.push("short of descriptors\n", LogEvent::AcceptShortage);
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  fake().refuse(false);
  queue.push(line(1));
  ASSERT_TRUE(queue.flush(5s));
  // The drop report and the ordinary lines are no events.
  EXPECT_EQ(fake().receivedEvents(), (std::vector<LogEvent>{LogEvent::Started, LogEvent::AcceptShortage}));
}

TEST_F(LogQueueTest, AStalledReaderDropsWhatExceedsTheBoundAndTheReportFollowsTheKeptLines) {
  LogQueue queue(fakeSink, fourLines);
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
  LogQueue queue(fakeSink, {100, 20, 1000ms});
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
  LogQueue queue(fakeSink, {});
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
  LogQueue queue(fakeSink, {});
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
  LogQueue queue(fakeSink, fourLines);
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
  LogQueue queue(fakeSink, {});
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
  LogQueue queue(fakeSink, {threads * perThread, 1 << 24, 1000ms});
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

// Lines of many lengths, queued while the writer is held so that it takes them all at once.
std::vector<std::string> linesOfManyLengths() {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(std::string(static_cast<std::size_t>(37 + (i * 97) % 400), 'a' + static_cast<char>(i % 26)) + "\n");
  lines.insert(lines.begin() + 150, std::string(5000, 'L') + "\n");  // longer than one write holds
  lines.insert(lines.begin() + 151, std::string(LogQueue::writeLimit - 1, 'E') + "\n");  // exactly one write
  return lines;
}

TEST_F(LogQueueTest, TheWriterWritesWholeLinesTogetherUpToPipeBufAndNeverSplitsOne) {
  LogQueue queue(fakeSink, {});
  fake().stall();
  queue.start();
  ASSERT_TRUE(queue.push(line(0)));
  ASSERT_TRUE(fake().waitForWriterInside());
  const std::vector<std::string> lines = linesOfManyLengths();
  std::size_t total = 0;
  for (const std::string& l : lines) {
    ASSERT_TRUE(queue.push(l));
    total += l.size();
  }
  fake().release();
  ASSERT_TRUE(queue.flush(5s));

  const auto writes = fake().receivedWrites();
  ASSERT_EQ(writes.front(), line(0));
  std::size_t next = 0;
  for (std::size_t w = 1; w < writes.size(); ++w) {
    const std::string& write = writes[w];
    // Each write is the next lines, whole, in order.
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < write.size()) {
      ASSERT_LT(next, lines.size());
      ASSERT_EQ(write.compare(at, lines[next].size(), lines[next]), 0) << "write " << w << " splits a line";
      at += lines[next++].size();
      ++count;
    }
    if (count > 1) {
      EXPECT_LE(write.size(), LogQueue::writeLimit) << "write " << w;
    }
    if (write.size() > LogQueue::writeLimit) {
      EXPECT_EQ(count, 1u);
    }
    // Taken greedily: the next line would not have fitted.
    if (next < lines.size() && write.size() <= LogQueue::writeLimit) {
      EXPECT_GT(write.size() + lines[next].size(), LogQueue::writeLimit) << "write " << w << " stopped early";
    }
  }
  EXPECT_EQ(next, lines.size());
  EXPECT_LE(writes.size() - 1, total / (LogQueue::writeLimit - 440) + 3);
}

TEST_F(LogQueueTest, ALineCutShortIsEndedWithALineFeedBeforeAnythingElseAndCountedDropped) {
  LogQueue queue(fakeSink, {});
  fake().stall();
  queue.start();
  ASSERT_TRUE(queue.push(line(0)));
  ASSERT_TRUE(fake().waitForWriterInside());
  // Line 0 gets through; lines 1 to 3 go in one write, which takes 10 bytes and fails.
  fake().cut({{line(0).size()}, {10}});
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.push("the line numbered " + std::to_string(i) + "\n"));
  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(queue.dropped(), 3u);
  EXPECT_EQ(fake().receivedBytes(), line(0) + "the line n");

  queue.push(line(4));
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "the line n\n");  // the fragment on a line of its own
  EXPECT_EQ(got[2], line(4));
  EXPECT_EQ(withoutStamp(got[3]), "log: 3 lines dropped while standard error was not taking them\n");
  // The line feed went in the same write as the next line.
  EXPECT_EQ(fake().receivedWrites()[2], "\n" + line(4));
}

TEST_F(LogQueueTest, AWriteCutAtTheEndOfALineNeedsNoLineFeed) {
  LogQueue queue(fakeSink, {});
  fake().stall();
  queue.start();
  ASSERT_TRUE(queue.push(line(0)));
  ASSERT_TRUE(fake().waitForWriterInside());
  fake().cut({{line(0).size()}, {line(1).size()}});
  queue.push(line(1));
  queue.push(line(2));
  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  queue.push(line(3));
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], line(1));
  // Line 1 got through whole, so the report of line 2 follows it at once.
  EXPECT_EQ(withoutStamp(got[2]), "log: 1 line dropped while standard error was not taking them\n");
  EXPECT_EQ(got[3], line(3));
}

TEST_F(LogQueueTest, ACutLineWaitsForItsLineFeedWhileNothingGetsThrough) {
  LogQueue queue(fakeSink, {});
  queue.start();
  // Cut inside the line, then the line feed and the next line refused with it.
  fake().cut({{4}, {0}, {0}});
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  queue.push(line(1));
  ASSERT_TRUE(queue.flush(5s));
  queue.push(line(2));
  ASSERT_TRUE(queue.flush(5s));
  queue.push(line(3));
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "line\n");  // one line feed, however many writes it waited
  EXPECT_EQ(got[1], line(3));
  EXPECT_EQ(withoutStamp(got[2]), "log: 3 lines dropped while standard error was not taking them\n");
  EXPECT_EQ(queue.dropped(), 3u);
}

TEST_F(LogQueueTest, ADropReportCutShortIsEndedTooAndMadeAgainWhole) {
  LogQueue queue(fakeSink, {});
  queue.start();
  fake().refuse(true);
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  fake().refuse(false);
  // Line 1 gets through; its report is cut after 25 bytes.
  fake().cut({{line(1).size()}, {25}});
  queue.push(line(1));
  ASSERT_TRUE(queue.flush(5s));
  queue.push(line(2));
  ASSERT_TRUE(queue.flush(5s));
  const auto got = fake().received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], line(1));
  EXPECT_EQ(got[1].size(), 26u);
  EXPECT_EQ(got[1].back(), '\n');
  EXPECT_EQ(got[2], line(2));
  // The report is no dropped line itself: the same count, whole.
  EXPECT_EQ(withoutStamp(got[3]), "log: 1 line dropped while standard error was not taking them\n");
  EXPECT_EQ(queue.dropped(), 1u);
}

TEST_F(LogQueueTest, AStartWriteItsReaderDoesNotTakeIsLeftToTheWriterWhichSendsItFirst) {
  LogQueue queue(fakeSink, {1024, 1 << 20, 250ms});
  fake().stall();  // a full pipe: a write with a bound times out
  EXPECT_TRUE(queue.push("the start\n", LogEvent::Started));
  EXPECT_EQ(fake().writeBounds(), std::vector<std::chrono::milliseconds>{250ms});
  // Later lines before serving wait behind it, and are no direct writes of their own.
  EXPECT_TRUE(queue.push(line(0)));
  EXPECT_FALSE(queue.flush(50ms));
  EXPECT_EQ(fake().writeBounds().size(), 2u);  // the writer, waiting on the reader
  EXPECT_EQ(fake().writeBounds().back(), unboundedWrite);
  queue.start();
  queue.push(line(1));
  EXPECT_TRUE(fake().receivedBytes().empty());
  fake().release();
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(fake().received(), (std::vector<std::string>{"the start\n", line(0), line(1)}));
  EXPECT_EQ(fake().receivedEvents(), std::vector<LogEvent>{LogEvent::Started});
  EXPECT_EQ(queue.dropped(), 0u);
}

TEST_F(LogQueueTest, TheRestOfAStartWriteThatTimedOutFollowsWithNoLineFeedBetween) {
  LogQueue queue(fakeSink, {});
  fake().cut({{4, true}});
  EXPECT_TRUE(queue.push("the start\n", LogEvent::Started));
  queue.push(line(0));
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(fake().receivedWrites(), (std::vector<std::string>{"the ", "start\n" + line(0)}));
}

}  // namespace
}  // namespace kestrin::os
