#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::net {

// The outcome of looking up a TCP service name. When the name is found nowhere, systemErrorText
// holds the system's own message if its services database failed for a reason other than "not
// found", and is empty otherwise.
struct ServiceLookup {
  bool found = false;
  std::uint16_t port = 0;
  std::string systemErrorText;
};

// Looks the name up in the system's services database for TCP, then in the built-in table.
ServiceLookup lookupService(std::string_view name);

// The port of a TCP service name, or nothing when it is found in neither place.
std::optional<std::uint16_t> lookupServicePort(std::string_view name);

// The built-in table alone: a few well-known names, compared without regard to ASCII case, for
// names of up to 25 bytes. Used where the system's database does not know the name.
std::optional<std::uint16_t> builtInServicePort(std::string_view name) noexcept;

// The system's services database alone, for TCP. Platform-specific.
ServiceLookup lookupSystemService(std::string_view name);

}  // namespace kestrin::net
