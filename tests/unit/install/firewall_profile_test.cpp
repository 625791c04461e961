#include "packaging/windows/setup/firewall_profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::setup {
namespace {

struct Accepted {
  const char* text;
  const char* netsh;
};

TEST(FirewallProfile, AnySubsetInAnyOrderIsNetshsTextInOneOrder) {
  const Accepted cases[] = {
      {"", "domain,private"},  // the default: never the Public profile unless asked
      {"domain,private", "domain,private"},
      {"private,domain", "domain,private"},
      {"public", "public"},
      {"domain", "domain"},
      {"private", "private"},
      {"public,domain", "domain,public"},
      {"public,private,domain", "domain,private,public"},
      {"Domain,PRIVATE", "domain,private"},
      {"any", "any"},
      {"ANY", "any"},
  };
  for (const Accepted& accepted : cases) {
    SCOPED_TRACE(accepted.text);
    const ProfileCheck check = parseFirewallProfile(accepted.text);
    EXPECT_TRUE(check.ok) << check.reason;
    EXPECT_EQ(check.netshProfile, accepted.netsh);
  }
}

struct Refused {
  const char* text;
  const char* why;
};

TEST(FirewallProfile, OtherNamesRepeatsBlanksAndEmptyItemsAreRefused) {
  const Refused cases[] = {
      {"all", "names no profile \"all\""},
      {"domain,domain", "names domain twice"},
      {"private,Private", "names private twice"},
      {"domain, private", "names no profile \" private\""},
      {"domain,", "names no profile \"\""},
      {",public", "names no profile \"\""},
      {"domain,,private", "names no profile \"\""},
      {"any,public", "names \"any\" beside other profiles"},
      {"public,any", "names \"any\" beside other profiles"},
      {"public;private", "names no profile \"public;private\""},
      {"public\"&calc", "names no profile \"public\"&calc\""},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.text);
    const ProfileCheck check = parseFirewallProfile(refused.text);
    EXPECT_FALSE(check.ok) << check.netshProfile;
    EXPECT_EQ(check.netshProfile, "");
    EXPECT_EQ(check.reason.rfind("The firewall profile \"" + std::string(refused.text) + "\" " + refused.why + ": ", 0), 0u)
        << check.reason;
    EXPECT_NE(check.reason.find("domain,private."), std::string::npos) << check.reason;
  }
}

}  // namespace
}  // namespace kestrin::setup
