// The connection coroutine over a scripted stream: its reads and sends follow a script and
// resume at once, so a whole connection runs within the call that starts it, and what it did to
// the stream is read from the stream's log.
#include "platform/server/connection_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/server/connection_stream.hpp"
#include "tests/support/fail_count.hpp"
#include "tests/support/failing_memory_budget.hpp"
#include "tests/support/fixed_body_router.hpp"
#include "tests/support/masked_dates.hpp"
#include "tests/support/ready_awaitable.hpp"

namespace kestrin::server {
namespace {

using net::IoResult;
using net::IoStatus;

// One read as the socket would answer it: bytes, or a status without them.
struct ScriptedRead {
  std::string bytes;
  IoStatus status = IoStatus::Done;
};

struct Script {
  std::deque<ScriptedRead> reads;  // once they are used up, the next wait fails
  std::deque<std::size_t> sendNowTakes;  // how much each sendNow takes; all of it once used up
  std::vector<std::string> log;  // what the connection did, in order
  std::string received;          // every byte sent, in order
  test_support::FailCount* failures = nullptr;  // counts reads and sends, failing its one
  bool ended = false;            // the stream was destroyed: the connection's frame is gone
};

class ScriptedStream {
 public:
  explicit ScriptedStream(Script& script) noexcept : script_(&script) {}
  ScriptedStream(ScriptedStream&& other) noexcept : script_(std::exchange(other.script_, nullptr)) {}
  ~ScriptedStream() {
    if (script_ != nullptr) script_->ended = true;
  }

  template <typename T>
  using Ready = test_support::Ready<T>;

  IoResult read(char* data, std::size_t capacity) {
    if (script_->reads.empty()) return log("read: would block"), IoResult{0, IoStatus::WouldBlock};
    if (failing()) return log("read: failed"), IoResult{0, IoStatus::Failed};
    ScriptedRead& next = script_->reads.front();
    if (next.status != IoStatus::Done) {
      const IoStatus status = next.status;
      script_->reads.pop_front();
      log(status == IoStatus::EndOfInput ? "read: end" : status == IoStatus::WouldBlock ? "read: would block" : "read: failed");
      return {0, status};
    }
    const std::size_t size = std::min(capacity, next.bytes.size());
    next.bytes.copy(data, size);
    next.bytes.erase(0, size);
    if (next.bytes.empty()) script_->reads.pop_front();
    log("read " + std::to_string(size));
    return {static_cast<std::uint32_t>(size), IoStatus::Done};
  }
  Ready<bool> readable() {
    if (script_->reads.empty()) log("wait failed");
    return {!script_->reads.empty()};
  }
  Ready<bool> readableBefore(std::chrono::steady_clock::time_point) {
    if (script_->reads.empty()) log("deadline");
    return {!script_->reads.empty()};
  }
  Ready<IoResult> sendNow(std::string& bytes) {
    if (failing()) return log("sendNow: failed"), Ready<IoResult>{{0, IoStatus::Failed}};
    std::size_t take = bytes.size();
    if (!script_->sendNowTakes.empty()) {
      take = std::min(take, script_->sendNowTakes.front());
      script_->sendNowTakes.pop_front();
    }
    script_->received.append(bytes, 0, take);
    log("sendNow " + std::to_string(take) + " of " + std::to_string(bytes.size()));
    if (take == 0) return {{0, IoStatus::WouldBlock}};
    return {{static_cast<std::uint32_t>(take), IoStatus::Done}};
  }
  Ready<bool> sendAll(std::string& bytes) {
    if (failing()) return log("sendAll: failed"), Ready<bool>{false};
    // The wait lets the thread's other connections run, and they read into the same buffer.
    threadBuffers().input.fill('#');
    script_->received += bytes;
    log("sendAll " + std::to_string(bytes.size()));
    bytes.clear();
    return {true};
  }
  void shutdownSend() { log("shutdownSend"); }
  void close() { log("close"); }

 private:
  void log(std::string entry) { script_->log.push_back(std::move(entry)); }
  bool failing() { return script_->failures != nullptr && script_->failures->fails(); }

  Script* script_;
};
static_assert(net::ConnectionStream<ScriptedStream>);

void serve(Script& script, http::MemoryBudget& budget) {
  ConnectionTask<ScriptedStream>::serve(ScriptedStream(script), test_support::fixedBodyRouter(), budget,
                                        http::HttpExchange::ThreadSpare::Unused);
  // Nothing suspends over a scripted stream: the connection has ended, and given back all it took.
  EXPECT_TRUE(script.ended);
  EXPECT_EQ(budget.inUse(), 0u);
}

void serve(Script& script) {
  http::MemoryBudget budget(http::memoryLimitsFor(0));
  serve(script, budget);
}

const std::string plainRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// The answer to plainRequest as sent, Date and all.
std::string plainAnswer() {
  Script script;
  script.reads = {{plainRequest}};
  serve(script);
  return script.received;
}

TEST(ConnectionTaskTest, ClosesAsEachEndingCalls) {
  struct Case {
    const char* name;
    std::deque<ScriptedRead> reads;
    std::vector<std::string> log;
  };
  const std::string closing = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      // A refused request: the rest of it is likely on its way, so the answer goes, the sending
      // side ends, and what follows is read and dropped until the peer ends too.
      {"refusal",
       {{"GET / HTTP/9.9\r\n\r\n"}, {"the rest"}, {"", IoStatus::EndOfInput}},
       {"read 18", "sendNow 0 of 0", "shutdownSend", "read 8", "read: end", "close"}},
      {"refusal, the peer silent",
       {{"BAD\r\n\r\n"}},
       {"read 7", "sendNow 0 of 0", "shutdownSend", "deadline", "close"}},
      // The answer ends the connection, but more had arrived: it is read before the close, so
      // that the close sends no reset ahead of the answer.
      {"input drained before close",
       {{closing + "GET / HT"}, {"TP/1.1\r\n"}, {"", IoStatus::WouldBlock}},
       {"read " + std::to_string(closing.size() + 8), "sendNow 0 of 0", "read 8", "read: would block", "close"}},
      {"the peer's end, then what came after it, drained before close",
       {{plainRequest}, {"", IoStatus::EndOfInput}},
       {"read 27", "sendNow 0 of 0", "read: end", "read: would block", "close"}},
      // Nothing more came with the request: closed at once.
      {"close with nothing unread", {{closing}}, {"read " + std::to_string(closing.size()), "sendNow 0 of 0", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.reads = c.reads;
    serve(script);
    std::vector<std::string> log = script.log;
    // The answers' sizes are not what is tested here.
    for (std::string& entry : log) {
      if (entry.rfind("sendNow ", 0) == 0) entry = "sendNow 0 of 0";
    }
    EXPECT_EQ(log, c.log);
  }
}

// Pipelined requests whose answers pass 64 KiB: the exchange pauses, what the socket does not
// take waits (sent whole before anything more is read or processed), and the input left is held
// and answered after it, in order.
TEST(ConnectionTaskTest, ReadingPausesWhileItsOutputWaits) {
  std::string input;
  while (input.size() + plainRequest.size() <= 16384) input += plainRequest;
  const std::size_t requests = input.size() / plainRequest.size();

  Script script;
  script.reads = {{input}};
  script.sendNowTakes = {1000};
  serve(script);

  ASSERT_GE(script.log.size(), 4u);
  EXPECT_EQ(script.log[0], "read " + std::to_string(input.size()));
  // The first send: at least 64 KiB of answers, of which the socket took 1000 bytes.
  const std::string firstSend = script.log[1];
  ASSERT_EQ(firstSend.rfind("sendNow 1000 of ", 0), 0u) << firstSend;
  const std::size_t firstSize = std::stoul(firstSend.substr(std::string("sendNow 1000 of ").size()));
  EXPECT_GE(firstSize, http::HttpExchange::flushThreshold);
  EXPECT_LT(firstSize, requests * plainAnswer().size());
  EXPECT_EQ(script.log[2], "sendAll " + std::to_string(firstSize - 1000));
  // The held input's answers, then the wait for more input.
  EXPECT_EQ(script.log[3].rfind("sendNow ", 0), 0u) << script.log[3];
  EXPECT_EQ(script.log.back(), "wait failed");
  EXPECT_EQ(script.log.size(), 5u);

  std::string expected;
  for (std::size_t i = 0; i < requests; ++i) expected += test_support::maskDates(plainAnswer());
  EXPECT_TRUE(test_support::maskDates(script.received) == expected);
}

// The same when the socket takes nothing at once.
TEST(ConnectionTaskTest, OutputThatFindsNoRoomWaitsWhole) {
  Script script;
  script.reads = {{plainRequest + plainRequest}};
  script.sendNowTakes = {0};
  serve(script);
  const std::string answer = plainAnswer();
  const std::vector<std::string> log = {"read 54", "sendNow 0 of " + std::to_string(2 * answer.size()),
                                        "sendAll " + std::to_string(2 * answer.size()), "wait failed"};
  EXPECT_EQ(script.log, log);
  EXPECT_EQ(test_support::maskDates(script.received), test_support::maskDates(answer + answer));
}

// Every read, send and budget take of a connection failed in turn: the stream and the budget
// count on one FailCount, which fails its nth, for n = 1, 2, ... until a connection runs with
// none failed. Each must end the connection, give back every charge and send nothing but a
// prefix of what the connection sends when nothing fails.
TEST(ConnectionTaskTest, EachReadSendAndTakeFailedInTurnEndsTheConnectionCleanly) {
  // Pipelined requests whose answers pass the flush threshold, so output waits and input is held;
  // a head beyond the uncharged part, so the request state takes; all in pieces.
  const std::string large = "GET / HTTP/1.1\r\nHost: h\r\nX-Large: " + std::string(6000, 'v') + "\r\n\r\n";
  std::string input = large;
  while (input.size() + plainRequest.size() <= 20000) input += plainRequest;
  input += large;
  auto scripted = [&](test_support::FailCount* failures) {
    Script script;
    for (std::size_t at = 0; at < input.size(); at += 5000) script.reads.push_back({input.substr(at, 5000)});
    script.reads.push_back({"", IoStatus::EndOfInput});
    script.sendNowTakes = {1000, 0};
    script.failures = failures;
    return script;
  };
  const http::MemoryBudget::Limits limits = http::memoryLimitsFor(0);

  test_support::FailCount none(0);
  Script whole = scripted(&none);
  test_support::FailingMemoryBudget counting(limits, none);
  serve(whole, counting);
  const std::size_t points = none.reached();
  const auto operations = [&](const char* prefix) {
    return std::count_if(whole.log.begin(), whole.log.end(),
                         [prefix](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  };
  const std::size_t reads = operations("read") - operations("read: would block") - operations("read: end");
  const std::size_t sends = operations("send");
  const std::size_t takes = points - reads - sends;
  ASSERT_GT(reads, 1u);
  ASSERT_GT(sends, 2u);
  ASSERT_GT(takes, 1u);
  ASSERT_EQ(whole.log.back(), "close");
  const std::string wholeSent = test_support::maskDates(whole.received);

  std::size_t failing = 1;
  for (;; ++failing) {
    SCOPED_TRACE("failure " + std::to_string(failing));
    test_support::FailCount failures(failing);
    Script script = scripted(&failures);
    test_support::FailingMemoryBudget budget(limits, failures);
    serve(script, budget);
    if (!failures.failed()) break;
    const std::string sent = test_support::maskDates(script.received);
    EXPECT_TRUE(wholeSent.compare(0, sent.size(), sent) == 0) << "sent what the connection never sends";
    // A failed read or send ends the connection at once.
    const std::string& last = script.log.back();
    if (last.find(": failed") == std::string::npos) continue;
    EXPECT_EQ(std::count_if(script.log.begin(), script.log.end(),
                            [](const std::string& entry) { return entry.find(": failed") != std::string::npos; }),
              1);
  }
  EXPECT_EQ(failing, points + 1);
  std::cout << "failure points reached: " << points << " (" << reads << " reads, " << sends << " sends, " << takes
            << " budget takes)\n";
}

}  // namespace
}  // namespace kestrin::server
