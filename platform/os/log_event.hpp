#pragma once
#include <cstdint>

namespace kestrin::os {

// What a line on standard error tells an operator, for the system's event log where there is
// one (the Windows service's). The values are the events' numbers there.
enum class LogEvent : std::uint8_t {
  None = 0,                  // not an event: a warning about one request, a count of dropped lines
  Started = 1,               // the start message
  ConfigurationFailure = 2,  // the configuration could not be read: the process ends
  ServingFailure = 3,        // the listener could not be opened, or accepting failed: the process ends
  AcceptShortage = 4,        // out of descriptors or memory: accepting pauses
};

}  // namespace kestrin::os
