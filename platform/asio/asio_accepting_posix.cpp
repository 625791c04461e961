#include "platform/asio/asio_accepting.hpp"

#include "platform/net/socket_options.hpp"

namespace kestrin::server {

// Linux copies these settings from the listener to every connection it accepts; one the system
// refuses is left as it was, and connections are served regardless.
int prepareAsioListener(net::NativeSocket listener) noexcept {
  (void)net::configureAcceptedSocket(listener);
  net::deferAcceptUntilData(listener);
  return 0;
}

// Asio's reactor accepts, into a socket of the next loop; it retries by itself on the errors
// that mean nothing was accepted after all (EAGAIN, ECONNABORTED, EPROTO).
void AcceptSlot::start(int& code, std::coroutine_handle<> resume) {
  listening_.acceptor.async_accept(
      listening_.loops.pick().get_executor(),
      [this, &code, resume](const std::error_code& error, net::AsioSocket socket) {
        code = error.value();
        if (!error) listening_.serve(std::move(socket));
        resume.resume();
      });
}

AcceptAction AcceptSlot::actionFor(int code) noexcept { return linuxAcceptAction(code); }

}  // namespace kestrin::server
