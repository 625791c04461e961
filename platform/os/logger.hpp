#pragma once
#include <chrono>
#include <string_view>

#include "platform/os/log_event.hpp"

namespace kestrin::os {

// The standard logger: each message becomes one stamped line (see stampedLine), written whole
// to standard error. Until startLogWriter, a line is written at once by its caller (waiting
// 1 s at most, see writeUnstamped). From then on it is queued for the writer thread and the
// caller goes on; the writer writes waiting lines together, whole ones in writes of at most
// PIPE_BUF bytes. While standard error does not take lines (a reader that stalls, or has gone),
// up to 16,384 lines (4 MiB) wait and later ones are dropped and counted, and once lines get
// through again one line says how many were dropped. A line that cannot be made for want of
// memory is dropped the same way, and so is one that a failed write cut short, whose fragment
// is first ended with a line feed, so that the next line stands on a line of its own.
// The event, where the line is one, goes to the system's event log too (see log_sink.hpp).
void logLine(std::string_view message, LogEvent event = LogEvent::None) noexcept;

// Serving begins: from now on log lines go through the writer thread.
void startLogWriter();

// The line the process leaves as it ends: queued even when the queue is full, and waited for
// (with what was queued before it) for up to 3 s from the start, before serving as after, so
// that a standard error that has stalled delays the exit by that much at most.
void logFinalLine(std::string_view message, LogEvent event) noexcept;

// Writes the text as it stands, with no stamp, in one write (the start message); only before
// serving. A reader that does not take it within 1 s leaves it to the writer thread, which is
// started for it and sends it before anything else once the reader takes it; nothing before
// serving waits longer on standard error.
void writeUnstamped(std::string_view text, LogEvent event) noexcept;

// The same for the text a process leaves as it ends (a panic report), waited for as the final
// line is.
void writeFinalUnstamped(std::string_view text, LogEvent event) noexcept;

// Waits until the queued lines have been written, for at most the bound; true when they have.
bool flushLog(std::chrono::milliseconds bound) noexcept;

}  // namespace kestrin::os
