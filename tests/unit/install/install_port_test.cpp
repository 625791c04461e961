#include "packaging/windows/setup/install_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::setup {
namespace {

struct Accepted {
  std::string text;
  std::uint16_t port;
};

TEST(InstallPort, DecimalDigitsFrom1To65535AreTheirDecimalValue) {
  const Accepted cases[] = {
      {"8080", 8080},  {"1", 1},         {"40000", 40000},  {"65535", 65535},
      {"07777", 7777},  // leading zeros are decimal, as the daemon reads them: never octal 4095
      {"0010", 10},    {"00000000000080", 80}, {std::string(19, '0') + "1", 1},
  };
  for (const Accepted& accepted : cases) {
    SCOPED_TRACE(accepted.text);
    const PortCheck check = parseInstallPort(accepted.text);
    EXPECT_TRUE(check.ok) << check.reason;
    EXPECT_EQ(check.port, accepted.port);
    EXPECT_EQ(check.reason, "");
  }
}

TEST(InstallPort, AnythingElseIsRefusedWithAReasonNamingIt) {
  const std::string cases[] = {
      "0", "00", "65536", "70000", "99999999999999999999999",  // out of range, however long
      "",  " 80", "80 ", "8 0", "\t80",                         // blanks, which the daemon would strip
      "+80", "-80", "-0", "+",                                  // signs, which the daemon would take
      "http", "0x50", "1e3", "80.0", "８０",                     // names, other notations, wide digits
      std::string(20, '0') + "1",                               // more digits than are read at all
      std::string("8\0" "0", 3),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const PortCheck check = parseInstallPort(text);
    EXPECT_FALSE(check.ok) << check.port;
    EXPECT_NE(check.reason.find("is not a number from 1 to 65535"), std::string::npos) << check.reason;
    EXPECT_EQ(check.reason.find('\n'), std::string::npos) << "one line: " << check.reason;
  }
}

TEST(InstallPort, TheReasonQuotesTheTextGiven) {
  EXPECT_EQ(parseInstallPort("http").reason,
            "The port \"http\" is not a number from 1 to 65535: give it in decimal digits only, such as 8080.");
  EXPECT_EQ(parseInstallPort("").reason.rfind("The port \"\" is not", 0), 0u);
  // A control character cannot break the line the installers show.
  EXPECT_EQ(parseInstallPort("80\r\nx").reason.rfind("The port \"80??x\" is not", 0), 0u);
}

}  // namespace
}  // namespace kestrin::setup
