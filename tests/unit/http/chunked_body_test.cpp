#include "platform/http/chunked_body.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::http {
namespace {

using Status = ChunkedBodyReader::Status;

constexpr std::uint64_t dataLimit = 262144;

// size data bytes in chunks of chunk bytes, then the last chunk and an empty trailer section.
std::string chunks(std::size_t size, std::size_t chunk) {
  std::string body;
  char line[24];
  for (std::size_t left = size; left > 0;) {
    std::size_t n = left < chunk ? left : chunk;
    body.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zx\r\n", n)));
    body.append(n, '{').append("\r\n");
    left -= n;
  }
  return body + "0\r\n\r\n";
}

// A chunk-size line of exactly length bytes, CRLF included: the size, then an extension as padding.
std::string sizeLine(std::string_view size, std::size_t length) {
  std::string line(size);
  line += ";x=";
  line.append(length - line.size() - 2, 'v');
  return line + "\r\n";
}

// A trailer section of exactly length bytes, the final empty line included, in one field line.
std::string trailerSection(std::size_t length) { return "T: " + std::string(length - 7, 'v') + "\r\n\r\n"; }

struct Case {
  const char* name;
  std::string body;
  Status status;
  std::size_t consumed;  // bytes taken when the status is reported
};

std::vector<Case> cases() {
  const std::size_t lineLimit = ChunkedBodyReader::sizeLineLimit;
  const std::size_t trailerLimit = ChunkedBodyReader::trailerSectionLimit;
  const std::string oneByteChunks = chunks(dataLimit, 1);
  const std::string lineAtLimit = sizeLine("1", lineLimit) + "{\r\n0\r\n\r\n";
  const std::string zerosAtLimit = std::string(lineLimit - 3, '0') + "1\r\n{\r\n0\r\n\r\n";
  const std::string lastAtLimit = sizeLine("0", lineLimit) + "\r\n";
  const std::string trailersAtLimit = "0\r\n" + trailerSection(trailerLimit);
  std::string manyTrailers = "1\r\n{\r\n0\r\n";
  for (int i = 0; i < 2000; ++i) manyTrailers += "Trailer-Field: value\r\n";
  manyTrailers += "\r\n";
  return {
      // The data limit decides, however the data is cut into chunks: the framing of a body at
      // the limit in one-byte chunks is five times its data.
      {"data limit in one-byte chunks", oneByteChunks, Status::Done, oneByteChunks.size()},
      {"data limit in 16-byte chunks", chunks(dataLimit, 16), Status::Done, chunks(dataLimit, 16).size()},
      {"data limit in one chunk", chunks(dataLimit, dataLimit), Status::Done, chunks(dataLimit, dataLimit).size()},
      {"one byte over the data limit in one-byte chunks", chunks(dataLimit + 1, 1), Status::TooLarge,
       oneByteChunks.size() - 5 + 1},
      {"one byte over the data limit in one chunk", "40001\r\n", Status::TooLarge, 5},
      // Each chunk-size line has a bound of its own.
      {"size line at its bound", lineAtLimit, Status::Done, lineAtLimit.size()},
      {"size line one byte over", sizeLine("1", lineLimit + 1) + "{\r\n0\r\n\r\n", Status::TooLarge, lineLimit + 1},
      {"leading zeros up to the bound", zerosAtLimit, Status::Done, zerosAtLimit.size()},
      {"leading zeros past the bound", std::string(lineLimit - 2, '0') + "1\r\n", Status::TooLarge, lineLimit + 1},
      {"every size line at its bound", lineAtLimit.substr(0, lineAtLimit.size() - 5) + lineAtLimit, Status::Done,
       2 * lineAtLimit.size() - 5},
      {"last chunk line at its bound", lastAtLimit, Status::Done, lastAtLimit.size()},
      // The trailer section has one bound for all its lines.
      {"trailer section at its bound", trailersAtLimit, Status::Done, trailersAtLimit.size()},
      {"trailer section one byte over", "0\r\n" + trailerSection(trailerLimit + 1), Status::TooLarge,
       3 + trailerLimit + 1},
      {"many trailer lines", manyTrailers, Status::Done, manyTrailers.size()},
      // Done stops at the end of the body; what follows is the next request's.
      {"bytes after the body", "3\r\n{{{\r\n0\r\n\r\nGET", Status::Done, 13},
      {"extension and trailer", "5;a=b; c\r\nhello\r\n0\r\nT: v\r\n\r\n", Status::Done, 28},
      {"no digits", ";x\r\n", Status::Malformed, 1},
      {"lf without cr after data", "1\r\n{\n", Status::Malformed, 5},
      {"bad trailer name", "0\r\nT x: v\r\n\r\n", Status::Malformed, 5},
  };
}

struct Outcome {
  Status status = Status::NeedMore;
  std::size_t consumed = 0;
};

// Feeds body in pieces cut at the given offsets until the reader reports something other than NeedMore.
Outcome feed(const std::string& body, const std::vector<std::size_t>& cuts) {
  ChunkedBodyReader reader;
  reader.reset(dataLimit);
  Outcome outcome;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : body.size();
    ChunkedBodyReader::Result result = reader.feed(body.data() + start, end - start);
    outcome.consumed += result.consumed;
    outcome.status = result.status;
    if (result.status != Status::NeedMore) return outcome;
    EXPECT_EQ(result.consumed, end - start);
    start = end;
  }
  return outcome;
}

TEST(ChunkedBodyReader, SameResultWholeByteByByteAndSplitInTwo) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = feed(c.body, {});
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.consumed, c.consumed);

    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) everyByte.push_back(cut);
    Outcome bytes = feed(c.body, everyByte);
    EXPECT_EQ(bytes.status, c.status);
    EXPECT_EQ(bytes.consumed, c.consumed);

    // Split in two at every offset, where that stays cheap.
    if (c.body.size() > 16384) continue;
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      Outcome split = feed(c.body, {cut});
      ASSERT_EQ(split.status, c.status) << "cut at " << cut;
      ASSERT_EQ(split.consumed, c.consumed) << "cut at " << cut;
    }
  }
}

TEST(ChunkedBodyReader, ResetStartsAFreshBody) {
  ChunkedBodyReader reader;
  reader.reset(dataLimit);
  const std::string nearBound = sizeLine("1", 4096 - 1);
  ASSERT_EQ(reader.feed(nearBound.data(), nearBound.size() - 1).status, Status::NeedMore);
  reader.reset(dataLimit);
  const std::string body = sizeLine("1", ChunkedBodyReader::sizeLineLimit) + "{\r\n0\r\n\r\n";
  EXPECT_EQ(reader.feed(body.data(), body.size()).status, Status::Done);
}

}  // namespace
}  // namespace kestrin::http
