// The exchange fed in pieces, as a slow or odd peer sends it: the answers must be exactly those
// of the same bytes sent in one piece. The first eight bytes choose the split points.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/split_points.hpp"
#include "tests/support/answer_shape.hpp"
#include "tests/support/exchange_driver.hpp"
#include "tests/support/masked_dates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin::test_support;
  using kestrin::fuzz::splitLengths;
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t seed;
  std::memcpy(&seed, data, sizeof seed);
  std::string_view input(reinterpret_cast<const char*>(data) + sizeof seed, size - sizeof seed);

  std::vector<std::size_t> whole;
  if (!input.empty()) whole.push_back(input.size());
  ExchangeOutcome reference = runExchange(input, whole);
  std::string expected = maskDates(reference.sent, DateCheck::Strict);
  checkAnswers(expected);

  ExchangeOutcome split = runExchange(input, splitLengths(input.size(), seed));
  CHECK_INVARIANT(maskDates(split.sent, DateCheck::Strict) == expected);
  CHECK_INVARIANT(split.closedByServer == reference.closedByServer);
  CHECK_INVARIANT(split.next == reference.next);
  CHECK_INVARIANT(split.fedBytes == reference.fedBytes);

  // Short inputs also byte by byte, the slowest peer there is.
  if (input.size() <= 512) {
    ExchangeOutcome bytewise = runExchange(input, std::vector<std::size_t>(input.size(), 1));
    CHECK_INVARIANT(maskDates(bytewise.sent, DateCheck::Strict) == expected);
    CHECK_INVARIANT(bytewise.closedByServer == reference.closedByServer);
    CHECK_INVARIANT(bytewise.next == reference.next);
    CHECK_INVARIANT(bytewise.fedBytes == reference.fedBytes);
  }
  return 0;
}
