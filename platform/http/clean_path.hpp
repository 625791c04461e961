#pragma once
#include <string>
#include <string_view>

namespace kestrin::http {

// True when the (decoded) path is already in clean form, i.e. cleanPath(path) == path.
// Allocates nothing: it runs on every request.
bool isCleanPath(std::string_view path);

// The clean form of a decoded path, computed lexically: a leading "/" where missing, runs of
// '/' collapsed, "." segments dropped, each ".." dropped with the segment before it (at the root
// it is simply dropped), "/" when nothing remains, and a trailing '/' of the input kept.
std::string cleanPath(std::string_view path);

}  // namespace kestrin::http
