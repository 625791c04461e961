#pragma once
#include <string_view>

#include "platform/http/router.hpp"

namespace kestrin::http::test_support {

// What the test router answers every path with: 32 hexadecimal digits, as the daemon does.
inline constexpr std::string_view fixedBody = "0123456789abcdef0123456789abcdef";

// A router whose one handler, on "/", writes fixedBody.
inline const Router& fixedBodyRouter() {
  static const Router router = [] {
    Router r;
    r.handleFunc("/", [](ResponseWriter& response, const Request&) { response.write(fixedBody); });
    return r;
  }();
  return router;
}

}  // namespace kestrin::http::test_support
