#pragma once
// The daemon's routing with a known body: what the unit tests and the fuzz targets serve.
#include <string_view>

#include "platform/http/router.hpp"

namespace kestrin::test_support {

// What the test router answers every path with: 32 hexadecimal digits, as the daemon does with
// its identification string.
inline constexpr std::string_view fixedBody = "0123456789abcdef0123456789abcdef";

// One pattern covering every path, as the daemon's: its one handler, on "/", writes fixedBody.
inline const http::Router& fixedBodyRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.handleFunc("/", [](http::ResponseWriter& response, const http::Request&) { response.write(fixedBody); });
    return r;
  }();
  return router;
}

}  // namespace kestrin::test_support
