// The whole exchange on one connection, fed in one piece: parser, chunked body reader, router
// and answer formatting. Whatever the bytes, every answer must be well formed.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/support/answer_shape.hpp"
#include "tests/support/exchange_driver.hpp"
#include "tests/support/masked_dates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin::test_support;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> pieces;
  if (size > 0) pieces.push_back(size);
  ExchangeOutcome outcome = runExchange(input, pieces);
  CHECK_INVARIANT(outcome.fedBytes <= size);
  checkAnswers(maskDates(outcome.sent, DateCheck::Strict));
  return 0;
}
