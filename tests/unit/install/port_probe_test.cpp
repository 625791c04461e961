#include "packaging/windows/setup/port_probe.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <string>

namespace kestrin::setup {
namespace {

using asio::ip::tcp;

// A listener of another program's, on the address given and a port the system picks.
class HeldPort {
 public:
  explicit HeldPort(const asio::ip::address& address, std::uint16_t port = 0) : acceptor_(io_) {
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void release() { acceptor_.close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

TEST(PortProbe, APortAnotherProgramListensOnIsNotFree) {
  const asio::ip::address addresses[] = {asio::ip::address_v4::any(), asio::ip::address_v4::loopback()};
  for (const asio::ip::address& address : addresses) {
    SCOPED_TRACE(address.to_string());
    HeldPort held(address);
    const PortProbe probe = probePortFree(held.port());
    EXPECT_FALSE(probe.free);
    const std::string port = std::to_string(held.port());
    EXPECT_EQ(probe.reason.rfind("Port " + port + " is held by another program (listen tcp :" + port + ": bind: ", 0), 0u)
        << probe.reason;
    EXPECT_NE(probe.reason.find("): stop that program or choose another port."), std::string::npos) << probe.reason;
  }
}

TEST(PortProbe, AFreePortIsFreeAndTheProbeLeavesItFree) {
  HeldPort held(asio::ip::address_v4::any());
  const std::uint16_t port = held.port();
  held.release();
  EXPECT_TRUE(probePortFree(port).free);
  EXPECT_TRUE(probePortFree(port).free);
  // Nothing of the probe's is left on the port: another program can take it at once.
  HeldPort again(asio::ip::address_v4::any(), port);
  EXPECT_EQ(again.port(), port);
}

}  // namespace
}  // namespace kestrin::setup
