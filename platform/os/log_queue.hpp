#pragma once
// Log lines handed from the serving threads to one writer thread, so that a standard error
// that has stalled (a full pipe nobody reads, a paused terminal) or gone (a closed pipe) never
// holds up or ends the serving.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/log_event.hpp"
#include "platform/os/stderr.hpp"

namespace kestrin::os {

class LogQueue {
 public:
  // Where the lines go. write takes whole lines and writes them in one write where it can,
  // waiting at most the bound for a reader that does not take them (the writer's own writes
  // wait as long as it takes); it says how many bytes got through. event, where there is one,
  // takes each line that is an event (it need not reach standard error).
  struct Sink {
    WriteOutcome (*write)(std::string_view lines, std::chrono::milliseconds bound) noexcept;
    void (*event)(LogEvent event, std::string_view line) noexcept = nullptr;
  };

  // The most one write holds: a pipe write of at most PIPE_BUF bytes lands whole, never split
  // by or interleaved with another process's writes to the same pipe. A longer line is written
  // alone.
  static constexpr std::size_t writeLimit = 4096;

  // What may wait for the writer: lines, and their bytes. Room for a burst of warnings that a
  // reader that keeps reading takes without loss, while the writer batches them (see
  // docs/robustness.md). And how long a line written before the writer starts may wait for its
  // reader before it is left to the writer instead.
  struct Bounds {
    std::size_t lines = 16 * 1024;
    std::size_t bytes = 4 * 1024 * 1024;
    std::chrono::milliseconds directWrite{1000};
  };

  LogQueue(Sink sink, Bounds bounds) noexcept : sink_(sink), bounds_(bounds) {}
  // Stops the writer once what is queued has been tried.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Starts the writer thread; until then push writes each line itself, directly, waiting at
  // most the direct-write bound.
  void start();

  // Queues a stamped line and returns at once. When the bounds are full the line is dropped
  // and counted, unless it is urgent (the line a fatal exit leaves), which is always queued.
  // Once lines get through again, the writer follows them with one line saying how many were
  // dropped. Returns false for a dropped line.
  // Before the writer starts, the line is written at once; one that its reader does not take
  // within the direct-write bound is left to the writer, which is started for it and writes it
  // before anything else. False when the write failed.
  enum class Urgency : std::uint8_t { Ordinary, Urgent };
  bool push(std::string line, LogEvent event = LogEvent::None, Urgency urgency = Urgency::Ordinary);

  // Waits until every queued line has been tried, or the bound has passed; true in the first case.
  bool flush(std::chrono::milliseconds bound);

  // Counts a line that never reached the queue (it could not be made, for want of memory).
  void countDropped() noexcept;

  // Lines dropped so far: for a full queue, a failed write or want of memory.
  std::uint64_t dropped() const;

 private:
  struct Entry {
    std::string line;
    LogEvent event = LogEvent::None;
    // Lines dropped for a full queue right after this one: reported once it has been written.
    std::uint64_t droppedAfter = 0;
  };

  // What the lines of one write came to.
  struct Written {
    std::size_t whole = 0;    // lines that got through whole, from the first
    std::size_t lost = 0;     // lines that did not: the one cut short (if any) and those after it
  };

  void startLocked();
  void run();
  // Writes the lines the writer took at once, as few writes as whole lines allow; returns how
  // many did not get through.
  std::uint64_t writeBatch(std::vector<Entry>& batch);
  // Writes lines [first, last) of the batch in one write (after the line feed a cut line
  // awaits); says how many got through.
  Written writeTogether(const std::vector<Entry>& batch, std::size_t first, std::size_t last);
  // Writes the bytes, after a write of the line feed a cut line awaits, if one does; keeps track
  // of whether they cut a line. Says how many of the bytes (not the line feed) got through.
  WriteOutcome writeEndingCutLine(std::string_view bytes, std::chrono::milliseconds bound) noexcept;
  WriteOutcome writeOnce(std::string_view bytes, std::size_t lead, std::chrono::milliseconds bound) noexcept;
  // Writes the report of the dropped lines not yet reported; false when it did not get through.
  bool reportDropped();
  // Counts a dropped line where its report will follow the lines written before it.
  void countDroppedLocked() noexcept;

  const Sink sink_;
  const Bounds bounds_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  // Lines waiting, and what the writer took from them and has not finished writing: together
  // they stay within the bounds.
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t heldLines_ = 0;
  std::size_t heldBytes_ = 0;
  bool started_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  // Dropped with nothing waiting to follow: reported after the lines the writer holds.
  std::uint64_t droppedWithNothingQueued_ = 0;
  std::uint64_t droppedTotal_ = 0;
  // Whoever writes (the callers before the writer starts, under the lock; then the writer
  // alone) owns these. The output ends inside a line that a failed write cut short: a line
  // feed goes first. Dropped lines not yet reported. The bytes of one write.
  bool cutLine_ = false;
  std::uint64_t unreported_ = 0;
  std::array<char, writeLimit> together_{};
  std::thread writer_;
};

// The report that follows lines dropped while standard error was not taking them.
std::string droppedLinesMessage(std::uint64_t count);

}  // namespace kestrin::os
