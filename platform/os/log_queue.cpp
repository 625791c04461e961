#include "platform/os/log_queue.hpp"

#include <cstring>
#include <utility>

#include "platform/os/log_line.hpp"

namespace kestrin::os {

namespace {

// Whether a line that ends at end in what was written got through: a line that lacks only its
// line feed did, as the line feed that ends a cut line follows before anything else.
bool landed(std::size_t written, std::size_t end) noexcept { return written + 1 >= end; }

}  // namespace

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
  startLocked();
}

void LogQueue::startLocked() {
  if (started_) return;
  writer_ = std::thread([this] { run(); });
  started_ = true;
}

bool LogQueue::push(std::string line, LogEvent event, Urgency urgency) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    // Before serving there is nothing to hold up: the line is written at once, in order, but
    // never waits long on its reader (a full pipe at the start would keep the listener shut).
    const WriteOutcome outcome = writeEndingCutLine(line, bounds_.directWrite);
    if (event != LogEvent::None && sink_.event != nullptr) sink_.event(event, line);
    if (outcome.written == line.size()) return true;
    if (!outcome.timedOut) {
      if (landed(outcome.written, line.size())) return true;
      countDroppedLocked();
      return false;
    }
    // The writer goes on with the rest of it, before anything else, once the reader takes it.
    startLocked();
    line.erase(0, outcome.written);
    urgency = Urgency::Urgent;
    event = LogEvent::None;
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
// lock once a batch rather than once a line.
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

// Lines go out together, as many whole ones as one write of writeLimit bytes holds, so that the
// writer keeps up with a reader that reads as fast as it can (one write a line could not). A
// group ends after a line that dropped lines followed, whose report comes next.
std::uint64_t LogQueue::writeBatch(std::vector<Entry>& batch) {
  std::uint64_t failed = 0;
  std::size_t first = 0;
  while (first < batch.size()) {
    const std::size_t lead = cutLine_ ? 1 : 0;
    std::size_t last = first;
    Written written;
    if (batch[first].line.size() + lead > writeLimit) {
      const std::string& line = batch[first].line;
      last = first + 1;
      const bool whole = landed(writeEndingCutLine(line, unboundedWrite).written, line.size());
      written = {whole ? 1u : 0u, whole ? 0u : 1u};
    } else {
      std::size_t size = lead;
      while (last < batch.size() && size + batch[last].line.size() <= writeLimit) {
        size += batch[last].line.size();
        if (batch[last++].droppedAfter > 0) break;
      }
      written = writeTogether(batch, first, last);
    }
    for (std::size_t i = first; i < last; ++i) {
      if (batch[i].event != LogEvent::None && sink_.event != nullptr) sink_.event(batch[i].event, batch[i].line);
    }
    failed += written.lost;
    unreported_ += written.lost + batch[last - 1].droppedAfter;
    if (last == batch.size()) {
      // Lines dropped while nothing waited came after all of these.
      std::lock_guard lock(mutex_);
      unreported_ += std::exchange(droppedWithNothingQueued_, 0);
    }
    if (written.whole > 0 && unreported_ > 0 && reportDropped()) unreported_ = 0;
    first = last;
  }
  return failed;
}

LogQueue::Written LogQueue::writeTogether(const std::vector<Entry>& batch, std::size_t first, std::size_t last) {
  std::size_t size = 0;
  if (cutLine_) together_[size++] = '\n';
  for (std::size_t i = first; i < last; ++i) {
    std::memcpy(together_.data() + size, batch[i].line.data(), batch[i].line.size());
    size += batch[i].line.size();
  }
  const std::string_view bytes(together_.data(), size);
  const WriteOutcome outcome = writeOnce(bytes, cutLine_ ? 1 : 0, unboundedWrite);
  Written written;
  std::size_t end = 0;
  for (std::size_t i = first; i < last; ++i) {
    end += batch[i].line.size();
    if (landed(outcome.written, end)) {
      ++written.whole;
    } else {
      ++written.lost;
    }
  }
  return written;
}

WriteOutcome LogQueue::writeEndingCutLine(std::string_view bytes, std::chrono::milliseconds bound) noexcept {
  if (cutLine_) {
    const WriteOutcome feed = writeOnce("\n", 1, bound);
    if (cutLine_) return feed;
  }
  return writeOnce(bytes, 0, bound);
}

// One write of the bytes, whose first lead bytes are the line feed a cut line awaits; the
// outcome counts the bytes after it. A write cut short inside a line, and not for want of time
// (the rest of a line that timed out follows it), leaves the output inside that line.
WriteOutcome LogQueue::writeOnce(std::string_view bytes, std::size_t lead, std::chrono::milliseconds bound) noexcept {
  WriteOutcome outcome = sink_.write(bytes, bound);
  if (lead > 0) {
    if (outcome.written < lead) return {0, outcome.timedOut};
    cutLine_ = false;
    outcome.written -= lead;
    bytes.remove_prefix(lead);
  }
  if (outcome.written > 0 && outcome.written < bytes.size() && !outcome.timedOut &&
      bytes[outcome.written - 1] != '\n') {
    cutLine_ = true;
  }
  return outcome;
}

bool LogQueue::reportDropped() {
  std::string report;
  try {
    report = stampedLine(droppedLinesMessage(unreported_));
  } catch (...) {
    return false;  // no memory for it now: it follows a later line
  }
  return landed(writeEndingCutLine(report, unboundedWrite).written, report.size());
}

}  // namespace kestrin::os
