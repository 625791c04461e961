#pragma once
// The port an installer is given (the MSI's PORT, the NSIS installer's /PORT=), checked before
// anything is stopped or written. Stricter than the daemon's own reading of its config: decimal
// digits only, so that neither a service name nor a sign nor a blank reaches the config, and
// leading zeros read as decimal, as the daemon reads them ("07777" is 7777, never octal).
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::setup {

// More digits than this are refused whatever their value, so the text is never read far.
inline constexpr std::size_t maxPortDigits = 20;

struct PortCheck {
  bool ok = false;
  std::uint16_t port = 0;  // 1 to 65535 when ok
  std::string reason;      // when not ok: one sentence an administrator can act on
};

PortCheck parseInstallPort(std::string_view text);

}  // namespace kestrin::setup
