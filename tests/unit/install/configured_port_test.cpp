#include "packaging/windows/setup/configured_port.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_directory.hpp"

namespace kestrin::setup {
namespace {

struct Case {
  std::string config;
  std::optional<std::uint16_t> port;
};

// The port the installed daemon serves: read as the daemon reads its config.
TEST(ConfiguredPort, IsTheDaemonsReadingOfItsConfig) {
  const Case cases[] = {
      {"port=8080\n", 8080},
      {"port=8080", 8080},
      {"  port = 07777 \r\n", 7777},
      {"port=8 0 8 1\n", 8081},          // blanks inside are removed, as the daemon removes them
      {"port=1\nport=2\n", 2},           // the last one counts
      {"port=9\nport=\n", 9},            // an empty value does not
      {"# comment\nname=x\nport=+90\n", 90},
      {"port=http\n", 80},               // a service name
      {"Port=80\n", std::nullopt},       // keys are case-sensitive
      {"\xEF\xBB\xBFport=80\n", std::nullopt},  // a byte-order mark hides the key
      {"port=0\n", std::nullopt},        // the system would pick one
      {"port=\n", std::nullopt},
      {"port=99999\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(configuredPort(c.config), c.port);
  }
}

TEST(ConfiguredPort, OfAFileThatCannotBeReadIsNone) {
  testing_support::TempDirectory temp;
  EXPECT_EQ(configuredPortOfFile(temp.path() / "daemon.properties"), std::nullopt);
  std::ofstream(temp.path() / "daemon.properties", std::ios::binary) << "port=7777\r\n";
  EXPECT_EQ(configuredPortOfFile(temp.path() / "daemon.properties"), std::optional<std::uint16_t>(7777));
}

}  // namespace
}  // namespace kestrin::setup
