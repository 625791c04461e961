#include "platform/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixed_memory_budget.hpp"

namespace kestrin::http {
namespace {

using namespace std::string_literals;

// A copy of what a RequestHead holds, made while the parser still lives (the head itself cannot
// be copied: its views point into its own strings).
struct HeadCopy {
  std::string method;
  std::string target;
  std::uint32_t versionMajor = 0;
  std::uint32_t versionMinor = 0;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool expectOther = false;
};

HeadCopy copyOf(const RequestHead& head) {
  return {head.method,        head.target,          head.versionMajor,   head.versionMinor,
          head.framing,       head.contentLength,   head.connectionClose, head.connectionKeepAlive,
          head.expectContinue, head.expectOther};
}

struct Outcome {
  ParseStatus status;
  std::size_t consumed;
  RequestError error;
  HeadCopy head;
  std::string path;
  std::string rawQuery;
};

// Feeds the input in the given pieces until the parser finishes or the input runs out.
Outcome parseInPieces(const std::string& input, const std::vector<std::size_t>& cuts,
                      RequestParser::Scan scan = RequestParser::Scan::Bulk) {
  RequestParser parser(test_support::fixedMemoryBudget(), scan);
  parser.reset(false);
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  std::size_t total = 0;
  for (std::size_t end : ends) {
    if (end < start) continue;
    ParseResult result = parser.feed(input.data() + start, end - start);
    total += result.consumed;
    if (result.status != ParseStatus::NeedMore)
      return {result.status, total, result.error, copyOf(parser.head()), std::string(parser.head().parsedTarget.path),
              std::string(parser.head().parsedTarget.rawQuery)};
    start = end;
  }
  return {ParseStatus::NeedMore, total, {}, copyOf(parser.head()), {}, {}};
}

struct Case {
  const char* name;
  std::string input;
  ParseStatus status;
  std::optional<RequestError> error = std::nullopt;
};

const std::string big(1000, 'a');

std::vector<Case> cases() {
  using S = ParseStatus;
  using E = RequestError;
  return {
      {"simple", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", S::Complete},
      {"http10 without host", "GET / HTTP/1.0\r\n\r\n", S::Complete},
      {"leading zero version", "GET / HTTP/01.01\r\nHost: h\r\n\r\n", S::Complete},
      {"incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", S::NeedMore},
      {"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX:\r\n\r\n", S::Complete},
      {"value with tab and high bytes", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\xc3\xa9\r\n\r\n", S::Complete},
      {"identical content lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n", S::Complete},
      {"chunked upper case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", S::Complete},
      {"te ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", S::Complete},
      {"connect without host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", S::Complete},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\n", S::Complete},
      {"long header value", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + big + "\r\n\r\n", S::Complete},
      // Long values and targets are scanned sixteen bytes at a time: faults at every place in a block of sixteen.
      {"long value with tabs and high bytes", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(37, 'a') + "\t\x80\xff" + big + "\r\n\r\n", S::Complete},
      {"long target", "GET /" + big + "?q=" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", S::Complete},
      {"control deep in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(40, 'a') + "\x01" + big + "\r\n\r\n", S::Failed, E::InvalidHeaderValue},
      {"del deep in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(23, 'a') + "\x7f" + "b\r\n\r\n", S::Failed, E::InvalidHeaderValue},
      {"bare lf deep in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(31, 'a') + "\nb\r\n\r\n", S::Failed, E::MalformedHeaderLine},
      {"cr deep in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(17, 'a') + "\rb" + big + "\r\n\r\n", S::Failed, E::InvalidHeaderValue},
      {"control deep in a target", "GET /" + std::string(29, 'a') + "\x01" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::InvalidTarget},
      {"lf deep in a target", "GET /" + std::string(44, 'a') + "\n" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedRequestLine},

      {"bare lf", "GET / HTTP/1.1\nHost: h\n\n", S::Failed, E::MalformedRequestLine},
      {"bare lf in headers", "GET / HTTP/1.1\r\nHost: h\n\r\n", S::Failed, E::MalformedHeaderLine},
      {"cr then byte in request line", "GET / HTTP/1.1\rX", S::Failed, E::MalformedRequestLine},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedRequestLine},
      {"tab in request line", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::InvalidMethod},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"one blank", "GET /\r\n\r\n", S::Failed, E::MalformedRequestLine},
      {"non-token method", "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::InvalidMethod},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::InvalidTarget},
      {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", S::Failed, E::InvalidTarget},
      {"version letter", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"version trailing blank", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"version without minor", "GET / HTTP/1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedRequestLine},
      {"version lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"version too big", "GET / HTTP/1000001.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"version sign", "GET / HTTP/+1.1\r\nHost: h\r\n\r\n", S::Failed, E::MalformedVersion},
      {"blank before first header", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", S::Failed, E::MalformedHeaderLine},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", S::Failed, E::MalformedHeaderLine},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", S::Failed, E::MalformedHeaderLine},
      {"cr then byte at block end", "GET / HTTP/1.1\r\nHost: h\r\n\rX", S::Failed, E::MalformedHeaderLine},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", S::Failed, E::DuplicateHost},
      {"content length sign", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length inner blank", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5 5\r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length empty", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length overflow", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", S::Failed, E::InvalidContentLength},
      {"content length conflict", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", S::Failed, E::ConflictingContentLength},
      {"content length leading zero conflict", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", S::Failed, E::ConflictingContentLength},
      {"te with content length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", S::Failed, E::ContentLengthWithChunked},
      {"te unknown", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", S::Failed, E::UnsupportedTransferEncoding},
      {"te not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", S::Failed, E::UnsupportedTransferEncoding},
      {"te list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", S::Failed, E::UnsupportedTransferEncoding},
      {"te repeated", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", S::Failed, E::UnsupportedTransferEncoding},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", S::Failed, E::UnsupportedVersion},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", S::Failed, E::UnsupportedVersion},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", S::Failed, E::MissingHost},
      {"preface with headers but no host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", S::Failed, E::MissingHost},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", S::Failed, E::MalformedHost},
      {"host with inner blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", S::Failed, E::MalformedHost},
      {"blank before colon", "GET / HTTP/1.1\r\nHost: h\r\nX : y\r\n\r\n", S::Failed, E::InvalidHeaderName},
      {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: y\r\n\r\n", S::Failed, E::InvalidHeaderName},
      {"nul in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, S::Failed, E::InvalidHeaderValue},
      {"cr in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", S::Failed, E::InvalidHeaderValue},
      {"del in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", S::Failed, E::InvalidHeaderValue},
  };
}

TEST(RequestParser, SameOutcomeWholeAndSplitAtEveryOffset) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = parseInPieces(c.input, {});
    ASSERT_EQ(whole.status, c.status);
    if (c.error) {
      EXPECT_EQ(whole.error, *c.error);
    }
    if (c.status == ParseStatus::Complete) {
      EXPECT_EQ(whole.consumed, c.input.size());
    }
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      Outcome split = parseInPieces(c.input, {cut});
      ASSERT_EQ(split.status, whole.status) << "cut at " << cut;
      if (c.error) {
        ASSERT_EQ(split.error, *c.error) << "cut at " << cut;
      }
      if (c.status == ParseStatus::Complete) {
        ASSERT_EQ(split.consumed, whole.consumed) << "cut at " << cut;
      }
    }
    Outcome plain = parseInPieces(c.input, {}, RequestParser::Scan::Plain);
    EXPECT_EQ(plain.status, whole.status);
    EXPECT_EQ(plain.consumed, whole.consumed);
    EXPECT_EQ(plain.error, whole.error);
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    Outcome bytewise = parseInPieces(c.input, everyByte);
    EXPECT_EQ(bytewise.status, whole.status);
    if (c.error) {
      EXPECT_EQ(bytewise.error, *c.error);
    }
  }
}

TEST(RequestParser, KeepsWhatTheAnswerNeeds) {
  Outcome out = parseInPieces(
      "POST /a%2Fb?x=1;y HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 12\r\n"
      "Expect: 100-continue\r\nX-Other: ignored\r\n\r\nbody follows",
      {});
  ASSERT_EQ(out.status, ParseStatus::Complete);
  const HeadCopy& head = out.head;
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/a%2Fb?x=1;y");
  EXPECT_EQ(out.path, "/a/b");
  EXPECT_EQ(out.rawQuery, "x=1;y");
  EXPECT_EQ(head.versionMajor, 1u);
  EXPECT_EQ(head.versionMinor, 1u);
  EXPECT_EQ(head.framing, BodyFraming::ContentLength);
  EXPECT_EQ(head.contentLength, 12u);
  EXPECT_TRUE(head.connectionClose);
  EXPECT_TRUE(head.connectionKeepAlive);
  EXPECT_TRUE(head.expectContinue);
  EXPECT_FALSE(head.expectOther);
  EXPECT_EQ(out.consumed, std::string_view("POST /a%2Fb?x=1;y HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 12\r\nExpect: 100-continue\r\nX-Other: ignored\r\n\r\n").size());
}

TEST(RequestParser, ConnectionTokensNeedBoundaries) {
  struct TokenCase {
    const char* value;
    bool close;
    bool keepAlive;
  };
  for (TokenCase c : std::vector<TokenCase>{{.value = "close", .close = true, .keepAlive = false},
                                            {.value = "xclose", .close = false, .keepAlive = false},
                                            {.value = "close;x", .close = false, .keepAlive = false},
                                            {.value = "foo close", .close = true, .keepAlive = false},
                                            {.value = "a,keep-alive", .close = false, .keepAlive = true},
                                            {.value = "keep-alive-ish", .close = false, .keepAlive = false}}) {
    Outcome out = parseInPieces(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: ") + c.value + "\r\n\r\n", {});
    ASSERT_EQ(out.status, ParseStatus::Complete) << c.value;
    EXPECT_EQ(out.head.connectionClose, c.close) << c.value;
    EXPECT_EQ(out.head.connectionKeepAlive, c.keepAlive) << c.value;
  }
}

TEST(RequestParser, OnlyTheFirstExpectCounts) {
  Outcome other = parseInPieces("GET / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nExpect: 100-continue\r\n\r\n", {});
  EXPECT_TRUE(other.head.expectOther);
  EXPECT_FALSE(other.head.expectContinue);
  Outcome empty = parseInPieces("GET / HTTP/1.1\r\nHost: h\r\nExpect:  \r\n\r\n", {});
  EXPECT_FALSE(empty.head.expectOther);
}

TEST(RequestParser, HeaderBlockLimitIsExact) {
  const std::string prefix = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string suffix = "\r\n\r\n";
  std::string exact = prefix + std::string(RequestParser::headerBlockLimit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), RequestParser::headerBlockLimit);
  EXPECT_EQ(parseInPieces(exact, {}).status, ParseStatus::Complete);
  EXPECT_EQ(parseInPieces(exact, {exact.size() - 1}).status, ParseStatus::Complete);

  std::string over = prefix + std::string(RequestParser::headerBlockLimit - prefix.size() - suffix.size() + 1, 'a') + suffix;
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{}, {RequestParser::headerBlockLimit}, {1000, 500000}}) {
    Outcome out = parseInPieces(over, cuts);
    EXPECT_EQ(out.status, ParseStatus::Failed);
    EXPECT_EQ(out.error, RequestError::HeaderBlockTooLarge);
  }
}

TEST(RequestParser, SkipsUpToFourLineBreaksAfterPost) {
  struct SkipCase {
    const char* input;
    ParseStatus status;
  };
  for (SkipCase c : std::vector<SkipCase>{{"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::Complete},
                                          {"\n\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::Complete},
                                          {"\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::Failed}}) {
    std::string input = c.input;
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      RequestParser parser(test_support::fixedMemoryBudget());
      parser.reset(true);
      ParseResult first = parser.feed(input.data(), cut);
      ParseStatus status = first.status;
      if (status == ParseStatus::NeedMore) status = parser.feed(input.data() + cut, input.size() - cut).status;
      ASSERT_EQ(status, c.status) << c.input << " cut at " << cut;
    }
  }
}

TEST(RequestParser, LineBreaksAreNotSkippedForOtherMethods) {
  RequestParser parser(test_support::fixedMemoryBudget());
  parser.reset(false);
  std::string input = "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(parser.feed(input.data(), input.size()).status, ParseStatus::Failed);
}

}  // namespace
}  // namespace kestrin::http
