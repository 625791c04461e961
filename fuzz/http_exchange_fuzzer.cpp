// The whole exchange on one connection, fed in one piece: parser, chunked body reader, router
// and answer formatting. Whatever the bytes, every answer must be well formed.
#include <cstdint>
#include <string_view>

#include "fuzz/exchange_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> pieces;
  if (size > 0) pieces.push_back(size);
  kestrin::fuzz::ExchangeOutcome outcome = kestrin::fuzz::runExchange(input, pieces);
  FUZZ_CHECK(outcome.fedBytes <= size);
  kestrin::fuzz::checkAnswers(kestrin::fuzz::maskDates(outcome.sent));
  return 0;
}
