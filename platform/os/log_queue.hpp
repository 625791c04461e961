#pragma once
// Log lines handed from the serving threads to one writer thread, so that a standard error
// that has stalled (a full pipe nobody reads, a paused terminal) or gone (a closed pipe) never
// holds up or ends the serving.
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

namespace kestrin::os {

class LogQueue {
 public:
  // Writes one whole line in one write; false when it did not get through (the reader has gone,
  // the write failed). May block for as long as the reader stalls: only the writer calls it.
  using Sink = bool (*)(std::string_view line, LogEvent event) noexcept;

  // What may wait for the writer: lines, and their bytes.
  struct Bounds {
    std::size_t lines = 1024;
    std::size_t bytes = 256 * 1024;
  };

  LogQueue(Sink sink, Bounds bounds) noexcept : sink_(sink), bounds_(bounds) {}
  // Stops the writer once what is queued has been tried.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Starts the writer thread; until then push writes each line itself, directly.
  void start();

  // Queues a stamped line and returns at once. When the bounds are full the line is dropped
  // and counted, unless it is urgent (the line a fatal exit leaves), which is always queued.
  // Once lines get through again, the writer follows them with one line saying how many were
  // dropped. Returns false for a dropped line.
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

  void run();
  // Writes the lines the writer took at once; returns how many did not get through.
  std::uint64_t writeBatch(std::vector<Entry>& batch);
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
  // The writer's own: dropped lines not yet reported.
  std::uint64_t unreported_ = 0;
  std::thread writer_;
};

// The report that follows lines dropped while standard error was not taking them.
std::string droppedLinesMessage(std::uint64_t count);

}  // namespace kestrin::os
