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

#include "platform/http/request_error.hpp"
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
  std::vector<std::size_t> chargedAtSends;  // what the budget held as each send began
  bool sendAllFails = false;     // the peer goes while output waits
  http::MemoryBudget* budget = nullptr;  // the connection's, set by serve()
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
    script_->chargedAtSends.push_back(script_->budget->inUse());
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
    script_->chargedAtSends.push_back(script_->budget->inUse());
    if (script_->sendAllFails) return log("sendAll failed"), Ready<bool>{false};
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
  script.budget = &budget;
  const std::size_t before = budget.inUse();
  ConnectionTask<ScriptedStream>::serve(ScriptedStream(script), test_support::fixedBodyRouter(), budget,
                                        http::HttpExchange::ThreadSpare::Unused);
  // Nothing suspends over a scripted stream: the connection has ended, and given back all it took.
  EXPECT_TRUE(script.ended);
  EXPECT_EQ(budget.inUse(), before);
}

void serve(Script& script) {
  http::MemoryBudget budget(http::memoryLimitsFor(0));
  serve(script, budget);
}

const std::string plainRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// The answer to a request as sent, Date and all.
std::string answerTo(const std::string& request) {
  Script script;
  script.reads = {{request}};
  serve(script);
  return script.received;
}

std::string plainAnswer() { return answerTo(plainRequest); }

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


// A redirect of a long path: an answer of about 200 KiB, for a head of about 100 KiB.
const std::string longRedirect = "GET //" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string overBudget(http::errorResponse(http::RequestError::HeaderBlockTooLarge));

// The answer to a request, its Date masked.
std::string maskedAnswerTo(const std::string& request) { return test_support::maskDates(answerTo(request)); }

// Leaves room bytes of a budget to large holdings: other connections hold the rest.
class BudgetRoom {
 public:
  BudgetRoom(http::MemoryBudget& budget, std::size_t room) : others_(budget) {
    const http::MemoryBudget::Limits& limits = budget.limits();
    EXPECT_TRUE(others_.hold(limits.total - limits.reserve - room + limits.uncharged));
  }
  std::size_t held() const noexcept { return others_.charged(); }

 private:
  http::MemoryCharge others_;
};

// The budget is asked before the first byte for all of an answer that may wait: what its room
// cannot hold gets the fixed 431 of a head over the budget, and nothing of the answer itself.
TEST(ConnectionTaskTest, AnAnswerBeyondTheBudgetsRoomIsRefusedBeforeItsFirstByte) {
  http::MemoryBudget budget(http::memoryLimitsFor(0));
  const std::size_t answer = maskedAnswerTo(longRedirect).size();
  ASSERT_GT(answer, 200 * 1024u);
  struct Case {
    const char* name;
    std::string input;
    std::string received;  // masked
  };
  const std::string plain = maskedAnswerTo(plainRequest);
  const Case cases[] = {
      {"the answer alone", longRedirect, overBudget},
      // The small answer that went out before the long head was read stays; the one after the
      // refusal is never made.
      {"between pipelined requests", plainRequest + longRedirect + plainRequest, plain + overBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetRoom room(budget, 150 * 1024);  // the head fits, its answer does not
    Script script;
    script.reads = {{c.input}};
    script.sendNowTakes = {0, 0};  // neither would go at once
    serve(script, budget);
    EXPECT_EQ(test_support::maskDates(script.received), c.received);
    // The refusal, whole, and the close that follows a refusal.
    const std::vector<std::string> end = {"sendNow 0 of " + std::to_string(overBudget.size()),
                                          "sendAll " + std::to_string(overBudget.size()), "shutdownSend", "deadline",
                                          "close"};
    ASSERT_GE(script.log.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(script.log.end() - static_cast<std::ptrdiff_t>(end.size()), script.log.end()),
              end);
    EXPECT_EQ(budget.inUse(), room.held());
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

// With room for it, the same answer waits whole; its charge, taken before the first byte, goes
// back once it has been sent, and with the connection when that ends first.
TEST(ConnectionTaskTest, AnAnswerWithinTheRoomIsSentWholeAndItsChargeGivenBack) {
  http::MemoryBudget budget(http::memoryLimitsFor(0));
  const std::string redirect = maskedAnswerTo(longRedirect);
  const std::size_t uncharged = budget.limits().uncharged;
  {
    BudgetRoom room(budget, 1024 * 1024);
    Script script;
    script.reads = {{longRedirect}, {plainRequest}};
    script.sendNowTakes = {1000};
    serve(script, budget);
    EXPECT_TRUE(test_support::maskDates(script.received) == redirect + maskedAnswerTo(plainRequest));
    ASSERT_EQ(script.chargedAtSends.size(), 3u);  // the answer's sendNow and sendAll, the next answer's sendNow
    EXPECT_GE(script.chargedAtSends[0], room.held() + redirect.size() - uncharged);  // all of it, before any byte
    EXPECT_GE(script.chargedAtSends[1], room.held() + redirect.size() - 1000 - uncharged);
    EXPECT_LT(script.chargedAtSends[1], script.chargedAtSends[0]);  // what went at once, given back
    EXPECT_EQ(script.chargedAtSends[2], room.held());  // sent: nothing of it charged
    EXPECT_EQ(budget.inUse(), room.held());
  }
  {
    Script script;
    script.reads = {{longRedirect}};
    script.sendNowTakes = {1000};
    script.sendAllFails = true;
    serve(script, budget);
    EXPECT_EQ(script.log.back(), "sendAll failed");
    EXPECT_EQ(budget.inUse(), 0u);
  }
}

// Whichever of its takes the budget refuses (the growing head's, or an answer's), every answer
// arrives whole or not at all, and a refusal is the 431 alone, last.
TEST(ConnectionTaskTest, ARefusalAtAnyTakeCutsNoAnswer) {
  const std::string answers[] = {maskedAnswerTo(plainRequest), maskedAnswerTo(longRedirect), maskedAnswerTo(plainRequest)};
  const std::string input = plainRequest + longRedirect + plainRequest;
  bool refusedNone = false;
  for (std::size_t nth = 1; nth < 1000 && !refusedNone; ++nth) {
    SCOPED_TRACE(nth);
    Script script;
    script.reads = {{input}};
    script.sendNowTakes = {100, 1000, 100};
    test_support::FailCount failures(nth);
    test_support::FailingMemoryBudget budget(http::memoryLimitsFor(0), failures);
    serve(script, budget);
    const std::string received = test_support::maskDates(script.received);
    std::string whole;
    std::size_t count = 0;
    while (count < 3 && received.size() >= whole.size() + answers[count].size() &&
           received.compare(whole.size(), answers[count].size(), answers[count]) == 0) {
      whole += answers[count++];
    }
    refusedNone = count == 3;
    EXPECT_TRUE(received == whole || received == whole + overBudget) << count << " whole answers, then "
                                                                     << received.substr(whole.size(), 200);
    EXPECT_EQ(budget.inUse(), 0u);
  }
  EXPECT_TRUE(refusedNone);
}

// Every read, send and budget take of a connection failed in turn: the stream and the budget
// count on one FailCount, which fails its nth, for n = 1, 2, ... until a connection runs with
// none failed. Each must end the connection, give back every charge and send nothing but a
// prefix of what the connection sends when nothing fails, and then at most the 431 that a
// refused reservation sends instead of an answer.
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
    std::string sent = test_support::maskDates(script.received);
    // A refused reservation answers the 431 in place of the answer it would have begun.
    if (sent.ends_with(overBudget)) sent.resize(sent.size() - overBudget.size());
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
