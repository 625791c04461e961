// What a log line costs the thread that logs it: written directly (as before serving), queued for
// the writer thread while standard error keeps up, and dropped while standard error has stalled.
// Standard error is pointed at /dev/null, or at a pipe nobody reads, for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/os/log_line.hpp"
#include "platform/os/log_queue.hpp"
#include "platform/os/log_sink.hpp"

namespace {

// As long as the semicolon warning, the line a client can make the daemon write most often.
const std::string warning(190, 'w');

// Standard error pointed elsewhere for the life of the object.
class RedirectedStderr {
 public:
  explicit RedirectedStderr(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~RedirectedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void logLines(benchmark::State& state, kestrin::os::LogQueue& queue) {
  for (auto _ : state) queue.push(kestrin::os::stampedLine(warning));
}

void BM_WarningWrittenDirectly(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY);
  RedirectedStderr redirect(null);
  kestrin::os::LogQueue queue(kestrin::os::writeLogLine, {});
  logLines(state, queue);
  ::close(null);
}

void BM_WarningQueued(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY);
  RedirectedStderr redirect(null);
  kestrin::os::LogQueue queue(kestrin::os::writeLogLine, {});
  queue.start();
  logLines(state, queue);
  queue.flush(std::chrono::seconds(10));
  state.counters["dropped"] = static_cast<double>(queue.dropped());
  ::close(null);
}

void BM_WarningWithStderrStalled(benchmark::State& state) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  RedirectedStderr redirect(pipe[1]);
  {
    kestrin::os::LogQueue queue(kestrin::os::writeLogLine, {});
    queue.start();
    logLines(state, queue);
    state.counters["dropped"] = static_cast<double>(queue.dropped());
    // The writer is stuck in its write until the reading end goes, which fails that write.
    ::close(pipe[0]);
  }
  ::close(pipe[1]);
}

BENCHMARK(BM_WarningWrittenDirectly);
BENCHMARK(BM_WarningQueued);
BENCHMARK(BM_WarningWithStderrStalled);

}  // namespace

BENCHMARK_MAIN();
