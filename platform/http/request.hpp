#pragma once
#include <cstdint>
#include <string_view>

#include "platform/http/request_target.hpp"

namespace kestrin::http {

// A request as handlers see it; every view stays valid while the handler runs.
struct Request {
  std::string_view method;
  std::string_view target;    // the raw request-target
  TargetForm form = TargetForm::Origin;
  std::string_view path;      // percent-decoded
  std::string_view rawQuery;  // as received, without the "?"
  std::uint32_t versionMajor = 1;
  std::uint32_t versionMinor = 1;

  bool atLeast11() const noexcept { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace kestrin::http
