#include "platform/net/listen_address.hpp"

#include "platform/net/service_names.hpp"

#include <optional>
#include <utility>

#include "platform/text/ascii.hpp"

namespace kestrin::net {

namespace {

constexpr std::uint32_t maxPort = 65535;

PortResolution failure(std::string text) {
  PortResolution result;
  result.errorText = std::move(text);
  return result;
}

PortResolution addressFailure(std::string_view named, std::string_view cause) {
  std::string text = "listen tcp: address ";
  text.append(named).append(": ").append(cause);
  return failure(std::move(text));
}

PortResolution success(std::uint16_t port) {
  PortResolution result;
  result.ok = true;
  result.port = port;
  return result;
}

struct DecimalPort {
  bool inRange = false;
  std::uint16_t port = 0;
};

// An optional sign, then ASCII digits only (none at all counts as 0). Returns nothing when the
// text is not of that form; otherwise whether its value lies in 0..65535, with the value.
std::optional<DecimalPort> parseDecimalPort(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (!text::ascii::isDigit(c)) return std::nullopt;
    // Saturate just above the limit so that any number of digits cannot overflow.
    if (value <= maxPort) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  DecimalPort result;
  result.inRange = value <= maxPort && (!negative || value == 0);
  if (result.inRange) result.port = static_cast<std::uint16_t>(value);
  return result;
}

}  // namespace

PortResolution resolveListenPort(std::string_view address) {
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressFailure(address, "missing port in address");
  const std::string_view host = address.substr(0, lastColon);
  const std::string_view portText = address.substr(lastColon + 1);

  if (host.find(':') != std::string_view::npos) return addressFailure(address, "too many colons in address");
  if (address.find('[') != std::string_view::npos) return addressFailure(address, "unexpected '[' in address");
  if (address.find(']') != std::string_view::npos) return addressFailure(address, "unexpected ']' in address");

  if (std::optional<DecimalPort> decimal = parseDecimalPort(portText)) {
    if (!decimal->inRange) return addressFailure(portText, "invalid port");
    return success(decimal->port);
  }

  ServiceLookup service = lookupService(portText);
  if (service.found) return success(service.port);
  std::string text = "listen tcp: lookup tcp/";
  text.append(portText).append(": ");
  text.append(service.systemErrorText.empty() ? std::string_view("no such host")
                                              : std::string_view(service.systemErrorText));
  return failure(std::move(text));
}

}  // namespace kestrin::net
