#include "platform/http/clean_path.hpp"

namespace kestrin::http {
namespace {

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Clean means: no empty segment except after a final '/', and no "." or ".." segment.
  size_t segmentStart = 1;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view segment = path.substr(segmentStart, i - segmentStart);
    if (segment.empty() || isDotSegment(segment)) return false;
    segmentStart = i + 1;
  }
  return !isDotSegment(path.substr(segmentStart));
}

std::string cleanPath(std::string_view path) {
  // `out` is kept without a trailing '/' (except the root itself), so a ".." only has to cut
  // back to the last '/'.
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      size_t lastSlash = out.rfind('/');
      out.resize(lastSlash == 0 ? 1 : lastSlash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace kestrin::http
