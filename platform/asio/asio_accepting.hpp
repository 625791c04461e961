#pragma once
// The Asio server's accepting side. What every system shares is in server_asio.cpp; how one
// connection is accepted differs (Windows calls AcceptEx itself, other systems let Asio's reactor
// accept) and lives in asio_accepting_<system>.cpp.
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/router.hpp"
#include "platform/asio/asio_stream.hpp"
#include "platform/net/native_socket.hpp"
#include "platform/server/accept_policy.hpp"

#if defined(_WIN32)
#include <ws2tcpip.h>
#endif

namespace kestrin::server {

// One io_context per processor; new connections go to them in turn.
struct AsioLoops {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next = 0;

  asio::io_context& pick() {
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    return loop;
  }
};

// What the accepting coroutines share; they all run on main's loop.
struct AsioListening {
  net::AsioAcceptor& acceptor;
  bool ipv6;
  AsioLoops& loops;
  const http::Router& router;
  std::string name;
  ShortageEpisodes episodes{};
  std::string failure{};

  // An accept error that ends serving: main's loop stops, and listenAndServe returns the text.
  void fail(std::string text);
  // Serves an accepted connection on the loop its socket belongs to. A failure here is that
  // connection's own: it is closed, and accepting goes on.
  void serve(net::AsioSocket socket);
};

// The call that ties a socket to Asio's reactor, and the one that prepares the listener for
// accepting, as a failure of each is named.
#if defined(_WIN32)
inline constexpr const char* asioRegistrationCall = "CreateIoCompletionPort";
inline constexpr const char* asioPreparationCall = "WSAIoctl";
#else
inline constexpr const char* asioRegistrationCall = "epoll_ctl";
inline constexpr const char* asioPreparationCall = "setsockopt";
#endif

// Made once on the listener before accepting starts: the settings accepted connections inherit
// where they do, and on Windows the provider's AcceptEx. Returns 0, or the system's code of a
// failure that leaves the listener unable to accept (asioPreparationCall).
int prepareAsioListener(net::NativeSocket listener) noexcept;

// One of the accepts kept in flight: accepts one connection at a time and hands it to serve().
class AcceptSlot {
 public:
  explicit AcceptSlot(AsioListening& listening) noexcept : listening_(listening) {}
  AcceptSlot(const AcceptSlot&) = delete;
  AcceptSlot& operator=(const AcceptSlot&) = delete;

  // Accepts the next connection and serves it, then sets code to 0 (or to the system's code of
  // the failure, for actionFor) and resumes the waiting coroutine from the loop.
  void start(int& code, std::coroutine_handle<> resume);
  // Whose failure an accept error is, by this system's table of codes.
  static AcceptAction actionFor(int code) noexcept;

 private:
  AsioListening& listening_;
#if defined(_WIN32)
  // Room AcceptEx needs for the local and the remote address it writes.
  static constexpr DWORD addressSpace = sizeof(sockaddr_in6) + 16;
  SOCKET accepted_ = INVALID_SOCKET;
  char addresses_[2 * addressSpace];
#endif
};

}  // namespace kestrin::server
