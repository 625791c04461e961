#include "platform/os/local_time.hpp"

namespace kestrin::os {

std::tm localTime(std::time_t moment) noexcept {
  std::tm parts{};
  if (::localtime_s(&parts, &moment) != 0) ::gmtime_s(&parts, &moment);
  return parts;
}

}  // namespace kestrin::os
