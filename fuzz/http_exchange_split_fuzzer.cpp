// The exchange fed in pieces, as a slow or odd peer sends it: the answers must be exactly those
// of the same bytes sent in one piece. The first eight bytes choose the split points.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/exchange_driver.hpp"
#include "fuzz/split_points.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin::fuzz;
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t seed;
  std::memcpy(&seed, data, sizeof seed);
  std::string_view input(reinterpret_cast<const char*>(data) + sizeof seed, size - sizeof seed);

  std::vector<std::size_t> whole;
  if (!input.empty()) whole.push_back(input.size());
  ExchangeOutcome reference = runExchange(input, whole);
  std::string expected = maskDates(reference.sent);
  checkAnswers(expected);

  ExchangeOutcome split = runExchange(input, splitLengths(input.size(), seed));
  FUZZ_CHECK(maskDates(split.sent) == expected);
  FUZZ_CHECK(split.closedByServer == reference.closedByServer);
  FUZZ_CHECK(split.fedBytes == reference.fedBytes);

  // Short inputs also byte by byte, the slowest peer there is.
  if (input.size() <= 512) {
    ExchangeOutcome bytewise = runExchange(input, std::vector<std::size_t>(input.size(), 1));
    FUZZ_CHECK(maskDates(bytewise.sent) == expected);
    FUZZ_CHECK(bytewise.closedByServer == reference.closedByServer);
    FUZZ_CHECK(bytewise.fedBytes == reference.fedBytes);
  }
  return 0;
}
