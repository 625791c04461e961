#pragma once
#include <string>

#include "platform/http/router.hpp"

namespace kestrin::http {

// An HTTP/1.x server over one TCP listener on every interface. There are no time-outs and no
// limit on open connections; accepting runs on the calling thread and each connection is served
// by a coroutine of its own, spread over one event loop per hardware thread.
class Server {
 public:
  // address: ":" followed by the port text (a number or a service name; empty picks a free port).
  Server(std::string address, const Router& handler);

  // Opens the listener and serves on it. Returns only when that fails, with the error's text.
  std::string listenAndServe();

 private:
  std::string address_;
  const Router& handler_;
};

}  // namespace kestrin::http
