#pragma once
// The Windows Firewall profiles the installers' rule is for (the MSI's FIREWALLPROFILE, the NSIS
// installer's /FIREWALLPROFILE=), checked like the port and turned into what netsh's profile=
// takes.
#include <string>
#include <string_view>

namespace kestrin::setup {

// The profiles of a rule when none is asked for: never the Public profile unless asked.
inline constexpr std::string_view defaultFirewallProfile = "domain,private";

struct ProfileCheck {
  bool ok = false;
  std::string netshProfile;  // when ok: "any", or the profiles asked for, as domain,private,public
  std::string reason;        // when not ok: one sentence an administrator can act on
};

// Takes "any", or a comma-separated set of domain, private and public in any order and case,
// each at most once, with no blanks; the empty text is the default. The profiles come back in
// the order domain, private, public, in lower case.
ProfileCheck parseFirewallProfile(std::string_view text);

}  // namespace kestrin::setup
