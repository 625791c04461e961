#include "packaging/windows/setup/firewall_profile.hpp"

#include <array>

#include "packaging/windows/setup/quoted_text.hpp"
#include "platform/text/ascii.hpp"

namespace kestrin::setup {

namespace {

using text::ascii::equalsIgnoringCase;

constexpr std::array<std::string_view, 3> profileNames = {"domain", "private", "public"};

ProfileCheck refused(std::string_view text, std::string why) {
  ProfileCheck check;
  check.reason = "The firewall profile " + quotedText(text) + " " + why +
                 ": give \"any\", or one or more of domain, private and public joined by commas, such as "
                 "domain,private.";
  return check;
}

}  // namespace

ProfileCheck parseFirewallProfile(std::string_view text) {
  if (text.empty()) return {true, std::string(defaultFirewallProfile), {}};
  if (equalsIgnoringCase(text, "any")) return {true, "any", {}};
  std::array<bool, profileNames.size()> asked{};
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    std::size_t index = 0;
    while (index < profileNames.size() && !equalsIgnoringCase(name, profileNames[index])) ++index;
    if (index == profileNames.size()) {
      return refused(text, equalsIgnoringCase(name, "any") ? "names \"any\" beside other profiles"
                                                           : "names no profile " + quotedText(name));
    }
    if (asked[index]) return refused(text, "names " + std::string(profileNames[index]) + " twice");
    asked[index] = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  ProfileCheck check;
  check.ok = true;
  for (std::size_t index = 0; index < profileNames.size(); ++index) {
    if (!asked[index]) continue;
    if (!check.netshProfile.empty()) check.netshProfile += ',';
    check.netshProfile += profileNames[index];
  }
  return check;
}

}  // namespace kestrin::setup
