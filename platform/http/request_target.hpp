#pragma once
#include <string>
#include <string_view>

namespace kestrin::http {

// The four shapes a request-target can take (RFC 9112, section 3.2).
enum class TargetForm { Origin, Absolute, Authority, Asterisk };

struct RequestTarget {
  TargetForm form = TargetForm::Origin;
  // View into the parsed target: the text after the first '?', without it; empty if none.
  // Not decoded. Only valid while the target's bytes live.
  std::string_view rawQuery;
  // The path, percent-decoded (may hold any byte, NUL included). Empty for authority form, for an
  // absolute-form target with no path ("http://host"), and for an opaque absolute URI ("mailto:x").
  // "*" for asterisk form. A view into the target itself when nothing needed decoding, else
  // into `decoded`: a long target is not held twice.
  std::string_view path;
  std::string decoded;
};

// Parses a request-target as received in the request line. isConnect: the method is CONNECT.
// Returns false when the target is not a valid request target; `out` is then unspecified.
// `out` may be reused across calls: its decoding space keeps its capacity.
//
//   request-target = origin-form / absolute-form / authority-form / asterisk-form
//   origin-form    = absolute-path [ "?" query ]
//   absolute-form  = scheme ":" hier-part [ "?" query ]
//   authority-form = [ userinfo "@" ] host [ ":" port ]      (CONNECT only)
//   asterisk-form  = "*"
bool parseRequestTarget(std::string_view target, bool isConnect, RequestTarget& out);

}  // namespace kestrin::http
