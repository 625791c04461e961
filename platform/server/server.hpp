#pragma once
#include <string>
#include <utility>

#include "platform/http/router.hpp"

namespace kestrin::server {

// An HTTP/1.x server over one TCP listener on every interface. There are no time-outs and no
// limit on open connections. Each connection is served by a coroutine of its own on one of the
// event loops, one loop per processor the process may use; the calling thread runs the first.
class Server {
 public:
  // address: ":" followed by the port text (a number or a service name; empty picks a free port).
  Server(std::string address, const http::Router& router) : address_(std::move(address)), router_(router) {}

  // Opens the listener and serves on it. Returns only when that fails, with the error's text.
  std::string listenAndServe();

 private:
  std::string address_;
  const http::Router& router_;
};

}  // namespace kestrin::server
