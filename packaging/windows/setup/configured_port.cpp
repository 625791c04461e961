#include "packaging/windows/setup/configured_port.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/net/listen_address.hpp"
#include "platform/text/trim_space.hpp"

namespace kestrin::setup {

std::optional<std::uint16_t> configuredPort(std::string_view configText) {
  using text::trimSpace;
  std::string port;
  // Lines of key=value, trimmed; the last non-empty value of a key counts, as for the daemon.
  while (!configText.empty()) {
    const std::size_t end = configText.find('\n');
    std::string_view line = trimSpace(configText.substr(0, end));
    configText.remove_prefix(end == std::string_view::npos ? configText.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trimSpace(line.substr(0, equals)) != "port") continue;
    const std::string_view value = trimSpace(line.substr(equals + 1));
    if (!value.empty()) port = value;
  }
  std::erase(port, ' ');
  const net::PortResolution resolved = net::resolveListenPort(":" + port);
  if (!resolved.ok || resolved.port == 0) return std::nullopt;
  return resolved.port;
}

std::optional<std::uint16_t> configuredPortOfFile(const std::filesystem::path& config) {
  std::ifstream file(config, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return configuredPort(text);
}

}  // namespace kestrin::setup
