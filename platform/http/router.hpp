#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace kestrin::http {

using HandlerFunction = void (*)(ResponseWriter& response, const Request& request);

// A table of path patterns. A pattern ending in "/" matches every path that begins with it,
// any other pattern only its own path; the longest match wins. Before matching, a path that is
// not in clean form is redirected to its clean form, "*" is refused and a CONNECT to an
// authority finds no pattern.
class Router {
 public:
  void handleFunc(std::string pattern, HandlerFunction handler);
  void serve(ResponseWriter& response, const Request& request) const;
  // Whether serve() refuses the request and closes the connection, whatever the routes: the
  // connection ends after the answer, so a request body need not be read before it.
  static bool refusesAndCloses(const Request& request) noexcept;

 private:
  struct Route {
    std::string pattern;
    HandlerFunction handler;
  };
  HandlerFunction match(std::string_view path) const noexcept;

  std::vector<Route> routes_;
};

// The router the daemon registers its handlers on.
Router& defaultRouter();
void handleFunc(std::string pattern, HandlerFunction handler);

}  // namespace kestrin::http
