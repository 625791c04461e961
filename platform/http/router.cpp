/*
 * Chooses what answers a request and runs it. serve turns away the asterisk form first, then
 * redirects unclean paths, and only then asks match for a handler, falling back to a 404. Each of
 * these outcomes is written straight into the ResponseWriter, and a found handler receives that
 * same writer untouched.
 */
#include "platform/http/router.hpp"

#include "platform/http/clean_path.hpp"
#include "platform/http/url_escape.hpp"

namespace kestrin::http {

namespace {

void notFound(ResponseWriter& response) {
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.writeHeader(404);
  response.write("404 page not found\n");
}

void redirectToCleanPath(ResponseWriter& response, const Request& request) {
  std::string location;
  appendEscapedPath(location, cleanPath(request.path));
  // The query goes in exactly as received; only the path is cleaned and escaped.
  if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);

  const bool get = request.method == "GET";
  response.setHeader("Location", location);
  if (get || request.method == "HEAD") response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.writeHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    appendHtmlEscaped(body, location);
    body.append("\">Moved Permanently</a>.\n\n");
    response.write(body);
  }
}

}  // namespace

// Registering a pattern again replaces its handler, so patterns stay unique. Nothing here locks
// routes_, so registration must not overlap with serve on another thread.
void Router::handleFunc(std::string pattern, HandlerFunction handler) {
  for (Route& route : routes_) {
    if (route.pattern == pattern) {
      route.handler = handler;
      return;
    }
  }
  routes_.push_back({std::move(pattern), handler});
}

HandlerFunction Router::match(std::string_view path) const noexcept {
  HandlerFunction best = nullptr;
  std::size_t bestLength = 0;
  for (const Route& route : routes_) {
    const std::string& pattern = route.pattern;
    if (pattern.empty()) continue;
    // "/a/" matches "/a/" and "/a/b" but not "/a"; "/a" matches itself alone.
    bool matches = pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
    // For "/a/b", "/a/" (3) beats "/" (1) whichever was registered first. Two different patterns
    // of equal length cannot both match, so no tie arises.
    if (matches && (best == nullptr || pattern.size() > bestLength)) {
      best = route.handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

bool Router::refusesAndCloses(const Request& request) noexcept {
  // serve uses this same test to set Connection: close, which keeps the two in agreement; an
  // HTTP/1.0 asterisk request gets the 400 without that header.
  return request.form == TargetForm::Asterisk && request.atLeast11();
}

void Router::serve(ResponseWriter& response, const Request& request) const {
  if (request.form == TargetForm::Asterisk) {
    if (refusesAndCloses(request)) response.setHeader("Connection", "close");
    response.writeHeader(400);
    return;
  }
  // A CONNECT to host:port names no path, so no pattern can match it.
  if (request.form != TargetForm::Authority && !isCleanPath(request.path)) {
    redirectToCleanPath(response, request);
    return;
  }
  HandlerFunction handler = request.form == TargetForm::Authority ? nullptr : match(request.path);
  if (handler == nullptr) {
    notFound(response);
    return;
  }
  handler(response, request);
}

Router& defaultRouter() {
  // Built on the first call, so code running during static initialization can already register
  // handlers.
  static Router router;
  return router;
}

void handleFunc(std::string pattern, HandlerFunction handler) { defaultRouter().handleFunc(std::move(pattern), handler); }

}  // namespace kestrin::http
