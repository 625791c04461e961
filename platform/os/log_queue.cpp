#include "platform/os/log_queue.hpp"

#include <utility>

#include "platform/os/log_line.hpp"

namespace kestrin::os {

std::string droppedLinesMessage(std::uint64_t count) {
  return "log: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped while standard error was not taking them";
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void LogQueue::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  writer_ = std::thread([this] { run(); });
  started_ = true;
}

bool LogQueue::push(std::string line, LogEvent event, Urgency urgency) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    // Before serving there is nothing to hold up: the line is written at once, in order.
    const bool through = sink_(line, event);
    if (!through) ++droppedTotal_;
    return through;
  }
  const bool fits = entries_.size() + heldLines_ < bounds_.lines &&
                    bytes_ + heldBytes_ + line.size() <= bounds_.bytes;
  if (!fits && urgency == Urgency::Ordinary) {
    countDroppedLocked();
    return false;
  }
  bytes_ += line.size();
  entries_.push_back({std::move(line), event, 0});
  lock.unlock();
  queued_.notify_one();
  return true;
}

void LogQueue::countDropped() noexcept {
  std::lock_guard lock(mutex_);
  countDroppedLocked();
}

void LogQueue::countDroppedLocked() noexcept {
  ++droppedTotal_;
  if (entries_.empty()) {
    ++droppedWithNothingQueued_;
  } else {
    ++entries_.back().droppedAfter;
  }
}

bool LogQueue::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  return idle_.wait_for(lock, bound, [this] { return entries_.empty() && !writing_; });
}

std::uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

// The writer takes every waiting line at once, so that the loggers and the writer meet on the
// lock once a batch rather than once a line; each line is still one write of its own.
void LogQueue::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A timed wait, however long: the untimed one of this compiler's C++ runtime is newer than
    // the runtime of the oldest systems the packages are for (RHEL 9's).
    while (entries_.empty() && !stopping_) queued_.wait_for(lock, std::chrono::hours(1));
    if (entries_.empty()) return;
    batch.swap(entries_);
    heldLines_ = batch.size();
    heldBytes_ = std::exchange(bytes_, 0);
    writing_ = true;
    lock.unlock();
    const std::uint64_t failed = writeBatch(batch);
    batch.clear();
    lock.lock();
    heldLines_ = 0;
    heldBytes_ = 0;
    droppedTotal_ += failed;
    writing_ = false;
    if (entries_.empty()) idle_.notify_all();
  }
}

std::uint64_t LogQueue::writeBatch(std::vector<Entry>& batch) {
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool through = sink_(batch[i].line, batch[i].event);
    if (!through) ++failed;
    unreported_ += (through ? 0 : 1) + batch[i].droppedAfter;
    if (i + 1 == batch.size()) {
      // Lines dropped while nothing waited came after all of these.
      std::lock_guard lock(mutex_);
      unreported_ += std::exchange(droppedWithNothingQueued_, 0);
    }
    if (through && unreported_ > 0 && reportDropped()) unreported_ = 0;
  }
  return failed;
}

bool LogQueue::reportDropped() {
  std::string report;
  try {
    report = stampedLine(droppedLinesMessage(unreported_));
  } catch (...) {
    return false;  // no memory for it now: it follows a later line
  }
  return sink_(report, LogEvent::None);
}

}  // namespace kestrin::os
