#include "platform/net/listen_address.hpp"
#include "platform/net/service_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::net {
namespace {

using namespace std::string_literals;

// Control bytes shown as escapes, so that a failing case can be told apart in the output.
std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

struct AddressCase {
  std::string address;
  std::optional<std::uint16_t> port;  // expected port, or nothing when an error is expected
  std::string errorText;
};

void expectResolution(const std::vector<AddressCase>& cases) {
  for (const AddressCase& c : cases) {
    SCOPED_TRACE("address \"" + visible(c.address) + "\"");
    const PortResolution result = resolveListenPort(c.address);
    if (c.port) {
      EXPECT_TRUE(result.ok) << visible(result.errorText);
      EXPECT_EQ(result.port, *c.port);
      EXPECT_EQ(result.errorText, "");
    } else {
      EXPECT_FALSE(result.ok) << "port " << result.port;
      EXPECT_EQ(visible(result.errorText), visible(c.errorText));
    }
  }
}

TEST(ListenPortNumbers, DecimalTextsWithinRange) {
  expectResolution({
      {":", 0, ""},
      {":8080", 8080, ""},
      {":0080", 80, ""},
      {":000000000000000000000000000065535", 65535, ""},
      {":+80", 80, ""},
      {":-0", 0, ""},
      {":-000", 0, ""},
      {":+", 0, ""},
      {":-", 0, ""},
      {":0", 0, ""},
      {":65535", 65535, ""},
  });
}

TEST(ListenPortNumbers, ValuesOutsideRangeNameThePortTextAlone) {
  const std::string nines(500, '9');
  expectResolution({
      {":65536", std::nullopt, "listen tcp: address 65536: invalid port"},
      {":70000", std::nullopt, "listen tcp: address 70000: invalid port"},
      {":+65536", std::nullopt, "listen tcp: address +65536: invalid port"},
      {":-1", std::nullopt, "listen tcp: address -1: invalid port"},
      {":-65535", std::nullopt, "listen tcp: address -65535: invalid port"},
      {":-0001", std::nullopt, "listen tcp: address -0001: invalid port"},
      // Values that wrap round 2^16 or 2^32 or 2^64 must not come back as small ports.
      {":65616", std::nullopt, "listen tcp: address 65616: invalid port"},
      {":4294967376", std::nullopt, "listen tcp: address 4294967376: invalid port"},
      {":18446744073709551696", std::nullopt, "listen tcp: address 18446744073709551696: invalid port"},
      {":" + nines, std::nullopt, "listen tcp: address " + nines + ": invalid port"},
  });
}

TEST(ListenPortServiceNames, KnownNamesResolveWhateverTheirCase) {
  expectResolution({
      {":http", 80, ""},
      {":HTTP", 80, ""},
      {":Https", 443, ""},
      {":ssh", 22, ""},
      {":TeLnEt", 23, ""},
      {":imap3", 220, ""},
      {":IMAP3", 220, ""},
      {":gopher", 70, ""},
  });
}

TEST(ListenPortServiceNames, TextsThatAreNotNumbersAreLookedUpAndMayFail) {
  expectResolution({
      {":nosuchservice", std::nullopt, "listen tcp: lookup tcp/nosuchservice: no such host"},
      {":80\t80", std::nullopt, "listen tcp: lookup tcp/80\t80: no such host"},
      {":12a", std::nullopt, "listen tcp: lookup tcp/12a: no such host"},
      {":99999999999x", std::nullopt, "listen tcp: lookup tcp/99999999999x: no such host"},
      {":+-1", std::nullopt, "listen tcp: lookup tcp/+-1: no such host"},
      {":++80", std::nullopt, "listen tcp: lookup tcp/++80: no such host"},
      {":80+", std::nullopt, "listen tcp: lookup tcp/80+: no such host"},
      {":\t", std::nullopt, "listen tcp: lookup tcp/\t: no such host"},
      // A NUL must not end the name early: "http\0x" is not "http".
      {":http\0x"s, std::nullopt, "listen tcp: lookup tcp/http\0x: no such host"s},
      {":http\0"s, std::nullopt, "listen tcp: lookup tcp/http\0: no such host"s},
      {":\0"s, std::nullopt, "listen tcp: lookup tcp/\0: no such host"s},
      {":8\0"s "80", std::nullopt, "listen tcp: lookup tcp/8\0" "80: no such host"s},
  });
}

TEST(ListenAddressShape, ColonsAndBracketsNameTheWholeAddress) {
  expectResolution({
      {":1:2", std::nullopt, "listen tcp: address :1:2: too many colons in address"},
      {"::80", std::nullopt, "listen tcp: address ::80: too many colons in address"},
      {":80:", std::nullopt, "listen tcp: address :80:: too many colons in address"},
      // The colon check comes before the bracket checks.
      {":[1:2", std::nullopt, "listen tcp: address :[1:2: too many colons in address"},
      {":[80", std::nullopt, "listen tcp: address :[80: unexpected '[' in address"},
      {":[80]", std::nullopt, "listen tcp: address :[80]: unexpected '[' in address"},
      {":80]", std::nullopt, "listen tcp: address :80]: unexpected ']' in address"},
      {":]", std::nullopt, "listen tcp: address :]: unexpected ']' in address"},
      {"8080", std::nullopt, "listen tcp: address 8080: missing port in address"},
  });
}

TEST(ServiceNameTable, MatchesOnlyWholeNamesIgnoringAsciiCase) {
  EXPECT_EQ(builtInServicePort("ftps"), std::optional<std::uint16_t>(990));
  EXPECT_EQ(builtInServicePort("POP3S"), std::optional<std::uint16_t>(995));
  EXPECT_EQ(builtInServicePort("iMaPs"), std::optional<std::uint16_t>(993));
  EXPECT_EQ(builtInServicePort("http "), std::nullopt);
  EXPECT_EQ(builtInServicePort("htt"), std::nullopt);
  EXPECT_EQ(builtInServicePort("http\0"s), std::nullopt);
  EXPECT_EQ(builtInServicePort(""), std::nullopt);
  // Only ASCII letters fold: a byte that is 'S' + 128 is not 's'.
  EXPECT_EQ(builtInServicePort("s\xd3h"), std::nullopt);
}

TEST(ServiceNameLookup, NameWithNulIsNotFoundAndReportsNoSystemFailure) {
  for (const std::string& name : {"http\0"s, "ssh\0ftp"s, "\0http"s}) {
    SCOPED_TRACE(visible(name));
    const ServiceLookup result = lookupService(name);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.systemErrorText, "");
    EXPECT_EQ(lookupServicePort(name), std::nullopt);
  }
}

TEST(ServiceNameLookup, FallsBackToTheBuiltInTable) {
  EXPECT_EQ(lookupServicePort("smtp"), std::optional<std::uint16_t>(25));
  EXPECT_EQ(lookupServicePort("Imap2"), std::optional<std::uint16_t>(143));
  EXPECT_EQ(lookupServicePort("nosuchservice"), std::nullopt);
}

}  // namespace
}  // namespace kestrin::net
