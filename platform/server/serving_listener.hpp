#pragma once
#include <string_view>

#include "platform/net/listener.hpp"

namespace kestrin::server {

// The start of serving, the same for every server: the process set up to hold many connections
// (its descriptor limit raised, large freed blocks returned to the system at once), then the
// listener opened for address (see net::openListener). A service waits for an address that is
// still taken (net::openRetryingWhileTaken), and its stop closes the listener and resets the
// connections (net::resetOpenSockets).
net::ListenerResult openServingListener(std::string_view address);

// The listener is open and the loops are ready: from now on log lines are written by their own
// thread, so that no connection waits on standard error, and a service reports itself running.
void beginServing();

}  // namespace kestrin::server
