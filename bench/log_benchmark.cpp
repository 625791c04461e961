// What a log line costs the thread that logs it: written directly (as before serving), queued for
// the writer thread while standard error keeps up, and dropped while standard error has stalled.
// Standard error is pointed at /dev/null, or at a pipe nobody reads, for the run. And how many
// lines a second the writer gets through to a pipe whose reader keeps reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
  kestrin::os::LogQueue queue({kestrin::os::writeLogLines}, {});
  logLines(state, queue);
  ::close(null);
}

void BM_WarningQueued(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY);
  RedirectedStderr redirect(null);
  kestrin::os::LogQueue queue({kestrin::os::writeLogLines}, {});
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
    kestrin::os::LogQueue queue({kestrin::os::writeLogLines}, {});
    queue.start();
    logLines(state, queue);
    state.counters["dropped"] = static_cast<double>(queue.dropped());
    // The writer is stuck in its write until the reading end goes, which fails that write.
    ::close(pipe[0]);
  }
  ::close(pipe[1]);
}

// A burst queued at once and then written: the writer's own pace, against a reader that reads
// whatever the pipe holds as soon as it is there (as cat does).
void BM_WriterLinesPerSecond(benchmark::State& state) {
  constexpr std::size_t burst = 20000;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  std::thread reader([fd = pipe[0]] {
    char buffer[1 << 17];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  const std::string line = kestrin::os::stampedLine(warning);
  std::uint64_t written = 0;
  {
    RedirectedStderr redirect(pipe[1]);
    for (auto _ : state) {
      state.PauseTiming();
      kestrin::os::LogQueue queue({kestrin::os::writeLogLines}, {burst, burst * line.size()});
      queue.start();
      state.ResumeTiming();
      for (std::size_t i = 0; i < burst; ++i) queue.push(line);
      queue.flush(std::chrono::seconds(60));
      written += burst - queue.dropped();
    }
  }
  ::close(pipe[1]);
  reader.join();
  ::close(pipe[0]);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WarningWrittenDirectly);
BENCHMARK(BM_WarningQueued);
BENCHMARK(BM_WarningWithStderrStalled);
BENCHMARK(BM_WriterLinesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
