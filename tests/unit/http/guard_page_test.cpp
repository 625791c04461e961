// The scans and the parser over inputs that end where an inaccessible page begins
// (tests/support/guarded_page.hpp): a read of one byte too many faults. The answer cases and the
// fuzz replays run so too, through the exchange driver and the replay.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/byte_scan.hpp"
#include "platform/http/request_parser.hpp"
#include "tests/support/fixed_memory_budget.hpp"
#include "tests/support/guarded_page.hpp"

namespace kestrin::http {
namespace {

using test_support::GuardedPage;

class GuardPageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guard.ready()) << "no guard page"; }
  GuardedPage guard;
};

// Runs of bytes that no scan stops at, of every length up to three blocks: each scan must come
// back with the end of its input.
TEST_F(GuardPageTest, ScansThatFindNothingStopAtTheEndOfTheirInput) {
  struct Scan {
    const char* name;
    const char* (*find)(const char*, const char*) noexcept;
    char filler;
  };
  const Scan scans[] = {
      {"field value bulk", scan::fieldValueBulk, 'v'}, {"field value plain", scan::fieldValuePlain, 'v'},
      {"target bulk", scan::targetBulk, 't'},           {"target plain", scan::targetPlain, 't'},
      {"token bulk", scan::tokenBulk, 'k'},             {"token plain", scan::tokenPlain, 'k'},
  };
  for (const Scan& s : scans) {
    for (std::size_t length = 0; length <= 48; ++length) {
      const char* input = guard.place(std::string(length, s.filler));
      EXPECT_EQ(s.find(input, input + length), input + length) << s.name << ", length " << length;
    }
  }
}

struct Outcome {
  ParseStatus status;
  std::size_t consumed;
  RequestError error;
  std::string target;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "status " << static_cast<int>(o.status) << ", consumed " << o.consumed << ", error "
             << static_cast<int>(o.error) << ", target " << o.target;
}

// The input in two pieces cut at `cut`; each piece is placed against the guard page when
// `guarded` (the second then overwrites the first, which the parser must not need any more).
Outcome parse(const std::string& input, std::size_t cut, GuardedPage* guard) {
  RequestParser parser(test_support::fixedMemoryBudget());
  parser.reset(false);
  std::size_t total = 0;
  for (const std::string_view piece : {std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)}) {
    const char* bytes = guard != nullptr ? guard->place(piece) : piece.data();
    const ParseResult result = parser.feed(bytes, piece.size());
    total += result.consumed;
    if (result.status != ParseStatus::NeedMore) {
      return {.status = result.status,
              .consumed = total,
              .error = result.error,
              .target = std::string(parser.head().target)};
    }
  }
  return {.status = ParseStatus::NeedMore, .consumed = total, .error = {}, .target = {}};
}

// Requests whose parts end at every offset around the scans' blocks and the compares' words.
std::vector<std::string> requests() {
  std::vector<std::string> made;
  for (std::size_t n = 0; n <= 40; ++n) {
    made.push_back("GET /" + std::string(n, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
    made.push_back("GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(n, 'n') + ": value\r\n\r\n");
    made.push_back("GET / HTTP/1.1\r\nHost: h\r\nX-Field: " + std::string(n, 'v') + "\r\n\r\n");
    made.push_back("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::string(n % 12 + 1, '1') + "\r\n\r\n");
  }
  made.push_back("GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive, close\r\n"
                 "Expect: 100-continue\r\n\r\n");
  made.push_back("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  return made;
}

// Every request, cut short at every length and whole, placed against the guard page: the
// parser may read only what it was given, and gives what it gives from an ordinary buffer.
TEST_F(GuardPageTest, TheParserReadsOnlyWhatItWasGiven) {
  for (const std::string& request : requests()) {
    ASSERT_LE(request.size(), guard.capacity());
    for (std::size_t length = 0; length <= request.size(); ++length) {
      const std::string prefix = request.substr(0, length);
      ASSERT_EQ(parse(prefix, prefix.size(), &guard), parse(prefix, prefix.size(), nullptr))
          << "the first " << length << " bytes of " << request;
    }
  }
}

TEST_F(GuardPageTest, TheParserFedInTwoPiecesReadsOnlyEachPiece) {
  for (const std::string& request : requests()) {
    for (std::size_t cut = 0; cut <= request.size(); ++cut) {
      ASSERT_EQ(parse(request, cut, &guard), parse(request, cut, nullptr)) << request << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace kestrin::http
