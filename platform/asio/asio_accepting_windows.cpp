#include "platform/asio/asio_accepting.hpp"

#include <asio/post.hpp>
#include <asio/windows/overlapped_ptr.hpp>
// For the declarations of AcceptEx only: it is taken from the provider through WSAIoctl, and
// MSWSOCK.dll, which the loader would look for in the program's own folder first, is not imported.
#include <mswsock.h>

#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"

namespace kestrin::server {

namespace {

// The provider's AcceptEx, asked for once on the listener before any accept is started and read
// only by main's loop after that.
LPFN_ACCEPTEX acceptEx = nullptr;

// Makes an accepted socket a connection of one of the loops, and serves it there. Every failure
// here is that connection's own: it is closed, and accepting goes on.
void setUpAccepted(AsioListening& listening, SOCKET accepted) {
  // Gives the socket the listener's properties, which getpeername, shutdown and the socket
  // options need.
  SOCKET listener = listening.acceptor.native_handle();
  if (::setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                   sizeof listener) != 0 ||
      // Windows does not copy the listener's settings to accepted sockets: each gets its own.
      net::configureAcceptedSocket(accepted) != 0) {
    ::closesocket(accepted);
    return;
  }
  net::AsioSocket socket(listening.loops.pick());
  std::error_code error;
  socket.assign(listening.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), accepted, error);
  if (error) {
    ::closesocket(accepted);
    return;
  }
  listening.serve(std::move(socket));
}

}  // namespace

int prepareAsioListener(net::NativeSocket listener) noexcept {
  GUID id = WSAID_ACCEPTEX;
  DWORD returned = 0;
  if (::WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &acceptEx, sizeof acceptEx, &returned,
                 nullptr, nullptr) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

// Windows calls AcceptEx itself: Asio's own accept would report a completion's Win32 codes
// through a table that knows only one of them. The completion port reports the outcome.
void AcceptSlot::start(int& code, std::coroutine_handle<> resume) {
  auto executor = listening_.acceptor.get_executor();
  accepted_ = net::createAcceptSocket(listening_.ipv6);
  if (accepted_ == INVALID_SOCKET) {
    code = ::WSAGetLastError();
    asio::post(executor, [resume] { resume.resume(); });
    return;
  }
  auto done = [this, &code, resume](const std::error_code& error, std::size_t) {
    code = error.value();
    if (code == 0) {
      setUpAccepted(listening_, accepted_);
    } else {
      ::closesocket(accepted_);
    }
    accepted_ = INVALID_SOCKET;
    resume.resume();
  };
  asio::windows::overlapped_ptr overlapped;
  try {
    overlapped.reset(executor, std::move(done));
  } catch (...) {
    // Out of memory for the operation: the socket it would accept into goes too.
    ::closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
    throw;
  }
  DWORD received = 0;
  const BOOL accepted = acceptEx(listening_.acceptor.native_handle(), accepted_, addresses_, 0, addressSpace,
                                 addressSpace, &received, overlapped.get());
  const int failure = accepted ? 0 : ::WSAGetLastError();
  if (accepted || failure == ERROR_IO_PENDING) {
    overlapped.release();
  } else {
    overlapped.complete(std::error_code(failure, asio::error::get_system_category()), 0);
  }
}

AcceptAction AcceptSlot::actionFor(int code) noexcept { return windowsAcceptAction(code); }

}  // namespace kestrin::server
