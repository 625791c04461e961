// The request parser alone, over a stream of requests one behind the other (bodies are not
// skipped, so what follows a body is parsed as the next request). Each request is parsed whole
// with the bulk scans, whole with the plain ones, and byte by byte; all three must agree on every
// field, and a complete head must obey the grammar it was accepted under.
#include <cstdint>
#include <string_view>

#include "platform/http/char_classes.hpp"
#include "platform/http/request_parser.hpp"
#include "tests/support/fixed_memory_budget.hpp"
#include "tests/support/invariant.hpp"

namespace {

using kestrin::http::BodyFraming;
using kestrin::http::ParseResult;
using kestrin::http::ParseStatus;
using kestrin::http::RequestHead;
using kestrin::http::RequestParser;
using kestrin::http::TargetForm;

void checkHead(const RequestHead& head) {
  namespace chars = kestrin::http::chars;
  CHECK_INVARIANT(!head.method.empty());
  for (char c : head.method) CHECK_INVARIANT(chars::isToken(c));
  CHECK_INVARIANT(!head.target.empty());
  for (char c : head.target) CHECK_INVARIANT(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  CHECK_INVARIANT(head.versionMajor == 1 || (head.method == "PRI" && head.target == "*" && head.versionMajor == 2));
  CHECK_INVARIANT(head.versionMinor <= 1000000);
  CHECK_INVARIANT((head.framing == BodyFraming::ContentLength) == (head.contentLength > 0));
  CHECK_INVARIANT(!(head.expectContinue && head.expectOther));
  const std::string_view query = head.parsedTarget.rawQuery;
  if (!query.empty()) {
    // The query is a view into the target, right after its first '?'.
    CHECK_INVARIANT(query.data() > head.target.data() && query.data() + query.size() == head.target.data() + head.target.size());
    CHECK_INVARIANT(query.data()[-1] == '?');
  }
  switch (head.parsedTarget.form) {
    case TargetForm::Origin:
      CHECK_INVARIANT(head.target.front() == '/');
      CHECK_INVARIANT(!head.parsedTarget.path.empty() && head.parsedTarget.path.front() == '/');
      break;
    case TargetForm::Asterisk:
      CHECK_INVARIANT(head.target == "*" && head.parsedTarget.path == "*");
      break;
    case TargetForm::Authority:
      CHECK_INVARIANT(head.method == "CONNECT" && head.parsedTarget.path.empty());
      break;
    case TargetForm::Absolute:
      CHECK_INVARIANT(head.parsedTarget.path.empty() || head.parsedTarget.path.front() == '/');
      break;
  }
}

bool sameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.parsedTarget.form == b.parsedTarget.form &&
         a.parsedTarget.path == b.parsedTarget.path && a.parsedTarget.rawQuery == b.parsedTarget.rawQuery &&
         a.versionMajor == b.versionMajor && a.versionMinor == b.versionMinor && a.framing == b.framing &&
         a.contentLength == b.contentLength && a.connectionClose == b.connectionClose &&
         a.connectionKeepAlive == b.connectionKeepAlive && a.expectContinue == b.expectContinue &&
         a.expectOther == b.expectOther;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* input = reinterpret_cast<const char*>(data);
  static RequestParser whole(kestrin::test_support::fixedMemoryBudget());  // reused, as a connection reuses its parser
  static RequestParser plain(kestrin::test_support::fixedMemoryBudget(), RequestParser::Scan::Plain);
  RequestParser bytewise(kestrin::test_support::fixedMemoryBudget());
  whole.reset(false);
  plain.reset(false);
  bytewise.reset(false);
  std::size_t offset = 0;
  for (int request = 0; request < 64 && offset < size; ++request) {
    ParseResult one = whole.feed(input + offset, size - offset);
    CHECK_INVARIANT(one.consumed <= size - offset);
    if (one.status == ParseStatus::NeedMore) CHECK_INVARIANT(one.consumed == size - offset);
    ParseResult plainOne = plain.feed(input + offset, size - offset);
    CHECK_INVARIANT(plainOne.status == one.status && plainOne.consumed == one.consumed);
    if (one.status == ParseStatus::Failed) CHECK_INVARIANT(plainOne.error == one.error);
    if (one.status == ParseStatus::Complete) CHECK_INVARIANT(sameHead(whole.head(), plain.head()));

    ParseResult step{ParseStatus::NeedMore, 0, {}};
    std::size_t taken = 0;
    while (taken < size - offset && step.status == ParseStatus::NeedMore) {
      step = bytewise.feed(input + offset + taken, 1);
      CHECK_INVARIANT(step.consumed <= 1);
      taken += step.consumed;
      if (step.status == ParseStatus::NeedMore) CHECK_INVARIANT(step.consumed == 1);
    }
    CHECK_INVARIANT(step.status == one.status);
    CHECK_INVARIANT(taken == one.consumed);
    if (one.status == ParseStatus::Failed) {
      CHECK_INVARIANT(step.error == one.error);
      break;
    }
    if (one.status == ParseStatus::NeedMore) break;
    CHECK_INVARIANT(one.consumed <= RequestParser::headerBlockLimit + 4);  // + the skipped line breaks
    CHECK_INVARIANT(whole.started());
    checkHead(whole.head());
    CHECK_INVARIANT(sameHead(whole.head(), bytewise.head()));
    const bool afterPost = whole.head().method == "POST";
    offset += one.consumed;
    whole.reset(afterPost);
    plain.reset(afterPost);
    bytewise.reset(afterPost);
    if (request % 2 == 1) whole.releaseMemory();
  }
  return 0;
}
