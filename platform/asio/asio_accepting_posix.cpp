#include "platform/asio/asio_accepting.hpp"

namespace kestrin::server {

// Linux copies the connections' settings from the listener, which openListener made before it
// listened: nothing is left to do.
int prepareAsioListener(net::NativeSocket) noexcept { return 0; }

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
