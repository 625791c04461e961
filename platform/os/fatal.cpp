#include "platform/os/fatal.hpp"

#include <string>

#include "platform/os/logger.hpp"
#include "platform/os/service.hpp"

namespace kestrin::os {

void panic(std::string_view errorText) {
  std::string report;
  report.reserve(errorText.size() + 8);
  report.append("panic: ").append(errorText).push_back('\n');
  writeFinalUnstamped(report, LogEvent::ConfigurationFailure);
  exitProcess(2);
}

void fatalLog(std::string_view errorText) {
  logFinalLine(errorText, LogEvent::ServingFailure);
  exitProcess(1);
}

}  // namespace kestrin::os
