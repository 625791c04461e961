#include "platform/net/service_names.hpp"

#include <array>
#include <cstddef>

#include "platform/text/ascii.hpp"

namespace kestrin::net {

namespace {

struct KnownService {
  std::string_view name;
  std::uint16_t port;
};

// Names are stored in lower case; lookups fold the query to lower case.
constexpr std::array<KnownService, 13> knownServices{{
    {"ftp", 21},
    {"ftps", 990},
    {"gopher", 70},
    {"http", 80},
    {"https", 443},
    {"imap2", 143},
    {"imap3", 220},
    {"imaps", 993},
    {"pop3", 110},
    {"pop3s", 995},
    {"smtp", 25},
    {"ssh", 22},
    {"telnet", 23},
}};

constexpr std::size_t maxKnownNameLength = 25;

}  // namespace

std::optional<std::uint16_t> builtInServicePort(std::string_view name) noexcept {
  if (name.size() > maxKnownNameLength) return std::nullopt;
  for (const KnownService& service : knownServices) {
    if (text::ascii::equalsIgnoringCase(service.name, name)) return service.port;
  }
  return std::nullopt;
}

ServiceLookup lookupService(std::string_view name) {
  ServiceLookup result = lookupSystemService(name);
  if (result.found) return result;
  if (std::optional<std::uint16_t> port = builtInServicePort(name)) {
    result.found = true;
    result.port = *port;
    result.systemErrorText.clear();
  }
  return result;
}

std::optional<std::uint16_t> lookupServicePort(std::string_view name) {
  ServiceLookup result = lookupService(name);
  if (!result.found) return std::nullopt;
  return result.port;
}

}  // namespace kestrin::net
