#pragma once
// The port an installed configuration serves, read as the daemon reads daemon.properties, so
// that a port check can tell the installed service's own port from one another program holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrin::setup {

// The port of the config's text; nothing where it names none the daemon could listen on (no
// port key, port 0, a name that does not resolve).
std::optional<std::uint16_t> configuredPort(std::string_view configText);

// The same for a config file; nothing where it cannot be read.
std::optional<std::uint16_t> configuredPortOfFile(const std::filesystem::path& config);

}  // namespace kestrin::setup
