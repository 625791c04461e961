#include "packaging/windows/setup/install_port.hpp"

#include "packaging/windows/setup/quoted_text.hpp"

namespace kestrin::setup {

namespace {

PortCheck refused(std::string_view text) {
  PortCheck check;
  check.reason = "The port " + quotedText(text) +
                 " is not a number from 1 to 65535: give it in decimal digits only, such as 8080.";
  return check;
}

}  // namespace

PortCheck parseInstallPort(std::string_view text) {
  if (text.empty() || text.size() > maxPortDigits) return refused(text);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refused(text);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return refused(text);
  }
  if (value == 0) return refused(text);
  PortCheck check;
  check.ok = true;
  check.port = static_cast<std::uint16_t>(value);
  return check;
}

}  // namespace kestrin::setup
