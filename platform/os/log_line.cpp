#include "platform/os/log_line.hpp"

#include <cstdio>
#include <ctime>

#include "platform/os/local_time.hpp"

namespace kestrin::os {

std::string stampedLine(std::string_view message) {
  std::tm now = localTime(std::time(nullptr));
  char stamp[32];
  int stampLength = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", now.tm_year + 1900,
                                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(stampLength) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(stampLength));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace kestrin::os
