#include "platform/os/local_time.hpp"

namespace kestrin::os {

std::tm localTime(std::time_t moment) noexcept {
  std::tm parts{};
  // localtime_r falls back to UTC itself when no zone information can be found.
  if (::localtime_r(&moment, &parts) == nullptr) ::gmtime_r(&moment, &parts);
  return parts;
}

}  // namespace kestrin::os
