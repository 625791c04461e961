#include "platform/net/open_sockets.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/listener.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrin::net {
namespace {

using asio::ip::tcp;

// Wine closes a socket with a FIN even when its linger time is 0; Windows and Linux reset it.
bool closesEndWithAReset() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// What a client of a stopped service sees, as exit codes of the child: 3 when its held
// connection ended (with a reset where closes give one) and the listener was closed, 4 when the
// connection ended otherwise or not at all, 5 when the listener still took connections, 6 when
// the set-up failed.
[[noreturn]] void stopWithOneConnectionHeld() {
  ListenerResult listener = openListener(":0");
  if (!listener.ok) std::_Exit(6);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.handle);
  trackOpenSockets(listener.handle);

  const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), listener.port);
  tcp::socket client(io);
  asio::error_code error;
  client.connect(address, error);
  if (error) std::_Exit(6);
  tcp::socket served = acceptor.accept(error);
  if (error) std::_Exit(6);
  TrackedSocket tracked(served.native_handle());
  // A connection that was served and has gone is not touched.
  { TrackedSocket gone(invalidSocket); }

  resetOpenSockets();
  char byte;
  client.read_some(asio::buffer(&byte, 1), error);
  const bool ended = error == asio::error::connection_reset || (!closesEndWithAReset() && error == asio::error::eof);
  if (!ended) std::_Exit(4);
  tcp::socket late(io);
  late.connect(address, error);
  std::_Exit(error ? 3 : 5);
}

TEST(OpenSocketsDeathTest, AStopResetsTheHeldConnectionAndClosesTheListener) {
  EXPECT_EXIT(stopWithOneConnectionHeld(), testing::ExitedWithCode(3), "");
}

// Without tracking (a program not run as a service) a connection's tracking holds nothing and
// a stop changes nothing.
TEST(OpenSockets, UntrackedConnectionsAreLeftAlone) {
  TrackedSocket tracked(invalidSocket);
  tracked.release();
  resetOpenSockets();
}

}  // namespace
}  // namespace kestrin::net
