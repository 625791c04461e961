#include "platform/os/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/system_error_text.hpp"

namespace {

using kestrin::os::ByteSource;
using kestrin::os::LineReader;
using kestrin::os::ReadResult;
using Status = LineReader::Status;

constexpr size_t block = LineReader::bufferSize;

// Bytes in memory, handed out at most `chunk` at a time, as a pipe or a slow disk might; once
// they are used up, either the end of the data or the given error code.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string bytes, size_t chunk, std::optional<int> errorAtEnd = std::nullopt)
      : bytes_(std::move(bytes)), chunk_(chunk), errorAtEnd_(errorAtEnd) {}

  ReadResult read(std::span<char> buffer) override {
    largestRequest = std::max(largestRequest, buffer.size());
    if (offset_ == bytes_.size()) return errorAtEnd_ ? ReadResult::failure(*errorAtEnd_) : ReadResult::endOfFile();
    size_t count = std::min({buffer.size(), chunk_, bytes_.size() - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return ReadResult::data(count);
  }

  std::string_view sourceName() const noexcept override { return "./config/memory.properties"; }

  size_t largestRequest = 0;

 private:
  std::string bytes_;
  size_t chunk_;
  std::optional<int> errorAtEnd_;
  size_t offset_ = 0;
};

struct Outcome {
  std::vector<std::string> pieces;
  Status last;
};

// Reads pieces until the reader stops reporting lines; bounded by the input's size.
Outcome readAll(LineReader& reader, size_t inputSize) {
  Outcome outcome{{}, Status::Line};
  for (size_t round = 0; round <= inputSize + 2; ++round) {
    std::string_view piece;
    outcome.last = reader.readLine(piece);
    if (outcome.last != Status::Line) {
      EXPECT_TRUE(piece.empty());
      return outcome;
    }
    outcome.pieces.emplace_back(piece);
  }
  ADD_FAILURE() << "reader kept reporting lines";
  return outcome;
}

// Letters that change with the position, so a piece cut at the wrong offset shows.
std::string letters(size_t count, char first = 'a') {
  std::string text(count, ' ');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + (first - 'a' + i) % 26);
  return text;
}

struct PieceCase {
  const char* name;
  std::string input;
  std::vector<std::string> pieces;
};

const std::string longLine = letters(5000);
const std::string twoBlocks = letters(2 * block, 'k');
const std::string justUnder = letters(block - 1, 'q');
const std::string fullBlock = letters(block, 'f');

const std::vector<PieceCase> pieceCases = {
    {"EmptyInput", "", {}},
    {"OneLineWithLineFeed", "a\n", {"a"}},
    {"LastLineWithoutLineFeed", "a", {"a"}},
    {"LinesAfterTheFirst", "one\ntwo\nthree", {"one", "two", "three"}},
    {"EmptyLines", "\n\n", {"", ""}},
    {"CarriageReturnBeforeLineFeedDropped", "a\r\nb\r\n", {"a", "b"}},
    {"OnlyOneCarriageReturnDropped", "a\r\r\n", {"a\r"}},
    {"LoneCarriageReturnsStay", "a\rb\rc\r\n", {"a\rb\rc"}},
    {"CarriageReturnOnlyFileIsOneLine", "port=1\rhost=x\r", {"port=1\rhost=x\r"}},
    {"TrailingCarriageReturnWithoutLineFeedStays", "a\r", {"a\r"}},
    {"CarriageReturnLineFeedAlone", "\r\n", {""}},
    {"NulBytesAreData", std::string("a\0b\n\0", 5), {std::string("a\0b", 3), std::string("\0", 1)}},
    {"LongLineInTwoPieces", longLine + "\n", {longLine.substr(0, block), longLine.substr(block)}},
    {"LongLineWithoutLineFeed", longLine, {longLine.substr(0, block), longLine.substr(block)}},
    {"LongLineThenShortLine", longLine + "\nnext\n", {longLine.substr(0, block), longLine.substr(block), "next"}},
    {"LongLineAfterShortLines", "ab\ncd\n" + longLine + "\n", {"ab", "cd", longLine.substr(0, block), longLine.substr(block)}},
    {"LineThatFillsTheBufferWithItsLineFeed", justUnder + "\nx\n", {justUnder, "x"}},
    {"LineOfExactlyOneBuffer", fullBlock + "\nx\n", {fullBlock, "", "x"}},
    {"LineOfExactlyTwoBuffers", twoBlocks + "\n", {twoBlocks.substr(0, block), twoBlocks.substr(block), ""}},
    {"TwoBuffersWithoutLineFeed", twoBlocks, {twoBlocks.substr(0, block), twoBlocks.substr(block)}},
    {"CarriageReturnLineFeedSplitByBoundary", justUnder + "\r\nx\n", {justUnder, "", "x"}},
    {"CarriageReturnLineFeedAfterFullBuffer", fullBlock + "\r\nx\n", {fullBlock, "", "x"}},
    {"HeldBackCarriageReturnBeginsNextPiece", justUnder + "\rxy\n", {justUnder, "\rxy"}},
    {"HeldBackCarriageReturnAtEndOfData", justUnder + "\r", {justUnder, "\r"}},
    {"TwoCarriageReturnsAtBoundary", letters(block - 2) + "\r\r\n", {letters(block - 2) + "\r", ""}},
    {"BoundaryAfterEarlierLines", "k=v\n" + justUnder + "\r\n", {"k=v", justUnder, ""}},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const PieceCase& testCase, std::ostream* out) { *out << testCase.name; }

class LinePieces : public testing::TestWithParam<PieceCase> {};

// However the source splits its reads, the pieces must be the same.
TEST_P(LinePieces, AreTheSameForEveryReadSize) {
  const PieceCase& testCase = GetParam();
  for (size_t chunk : {size_t{1}, size_t{3}, block - 1, block, size_t{1} << 20}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    MemorySource source(testCase.input, chunk);
    LineReader reader(source);
    Outcome outcome = readAll(reader, testCase.input.size());
    EXPECT_EQ(outcome.last, Status::EndOfFile);
    ASSERT_EQ(outcome.pieces.size(), testCase.pieces.size());
    for (size_t i = 0; i < outcome.pieces.size(); ++i) {
      EXPECT_EQ(outcome.pieces[i].size(), testCase.pieces[i].size()) << "piece " << i;
      EXPECT_EQ(outcome.pieces[i], testCase.pieces[i]) << "piece " << i;
    }
    EXPECT_LE(source.largestRequest, block);
  }
}

INSTANTIATE_TEST_SUITE_P(LineReader, LinePieces, testing::ValuesIn(pieceCases),
                         [](const testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

TEST(LineReaderEnd, RepeatsAndLeavesPieceEmpty) {
  MemorySource source("a", 16);
  LineReader reader(source);
  std::string_view piece;
  ASSERT_EQ(reader.readLine(piece), Status::Line);
  EXPECT_EQ(piece, "a");
  for (int i = 0; i < 3; ++i) {
    piece = "stale";
    EXPECT_EQ(reader.readLine(piece), Status::EndOfFile);
    EXPECT_TRUE(piece.empty());
  }
  EXPECT_EQ(reader.errorText(), "");
}

constexpr int someErrorCode = 5;

TEST(LineReaderFailure, FirstReadFailsWithPathAndSystemMessage) {
  MemorySource source("", 16, someErrorCode);
  LineReader reader(source);
  std::string_view piece;
  EXPECT_EQ(reader.readLine(piece), Status::Failed);
  EXPECT_EQ(reader.errorText(),
            "read ./config/memory.properties: " + kestrin::os::systemErrorText(someErrorCode));
}

TEST(LineReaderFailure, BytesBeforeTheErrorComeFirstAndTheErrorSticks) {
  MemorySource source("a\nbc", 16, someErrorCode);
  LineReader reader(source);
  Outcome outcome = readAll(reader, 4);
  EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(outcome.last, Status::Failed);
  std::string_view piece;
  EXPECT_EQ(reader.readLine(piece), Status::Failed);
  EXPECT_NE(reader.errorText(), "");
}

}  // namespace
