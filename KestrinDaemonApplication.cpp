// The Kestrin daemon: reads its port from config/daemon.properties, announces itself on standard
// error and answers every HTTP request on that port with its identification string.
#include "KestrinDaemonApplication.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/http/router.hpp"
#include "platform/os/fatal.hpp"
#include "platform/os/file.hpp"
#include "platform/os/line_reader.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/service.hpp"
#include "platform/server/server.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/trim_space.hpp"

namespace {

// What a polling peer expects to read back: 32 upper-case hexadecimal digits, chosen when the
// program is built (by default the MD5 digest of "Kestrin daemon").
constexpr std::string_view identificationString = KESTRIN_IDENTIFICATION;
static_assert(identificationString.size() == 32 &&
                  std::all_of(identificationString.begin(), identificationString.end(),
                              [](char c) { return kestrin::text::ascii::isHexDigit(c) && !kestrin::text::ascii::isLower(c); }),
              "the identification string is 32 upper-case hexadecimal digits");

[[maybe_unused]] constexpr std::string_view configPath = "./config/daemon.properties";
[[maybe_unused]] constexpr std::string_view startMessage = "The daemons have started successfully and are protecting the server.\n";

// The identification string in the lower case it is sent in, computed once at compile time.
constexpr auto lowerIdentification = [] {
  std::array<char, identificationString.size()> lower{};
  for (size_t i = 0; i < identificationString.size(); ++i) {
    lower[i] = kestrin::text::ascii::toLower(identificationString[i]);
  }
  return lower;
}();

}  // namespace

std::unordered_map<std::string, std::string> initConfig(const std::string& path) {
  using kestrin::text::trimSpace;
  std::unordered_map<std::string, std::string> config;
  kestrin::os::File file;
  if (auto error = file.openForReading(path)) kestrin::os::panic(*error);
  kestrin::os::LineReader reader(file);
  std::string_view line;
  for (;;) {
    auto status = reader.readLine(line);
    if (status == kestrin::os::LineReader::Status::EndOfFile) break;
    if (status == kestrin::os::LineReader::Status::Failed) {
      std::string error = reader.errorText();
      file.close();
      kestrin::os::panic(error);
    }
    line = trimSpace(line);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, equals));
    if (key.empty()) continue;
    std::string_view value = trimSpace(line.substr(equals + 1));
    if (value.empty()) continue;
    config.insert_or_assign(std::string(key), std::string(value));
  }
  file.close();
  return config;
}

void returnMd5String(kestrin::http::ResponseWriter& response, const kestrin::http::Request&) {
  response.write(std::string_view(lowerIdentification.data(), lowerIdentification.size()));
}

#ifndef KESTRIN_NO_ENTRY_POINT
int main() {
  kestrin::os::attachToServiceManager();
  auto config = initConfig(std::string(configPath));
  std::string port;
  if (auto found = config.find("port"); found != config.end()) port = found->second;
  std::erase(port, ' ');

  kestrin::http::handleFunc("/", returnMd5String);
  kestrin::os::writeUnstamped(startMessage, kestrin::os::LogEvent::Started);

  kestrin::server::Server server(":" + port, kestrin::http::defaultRouter());
  std::string error = server.listenAndServe();
  kestrin::os::fatalLog(error);
}
#endif
