#include "platform/net/listen_socket.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/os/system_error_text.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "platform/net/winsock_tcp_options.hpp"
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrin::net {
namespace {

using asio::ip::tcp;

bool hostHasDualStack() {
  asio::io_context io;
  tcp::socket probe(io);
  asio::error_code error;
  probe.open(tcp::v6(), error);
  if (!error) probe.set_option(asio::ip::v6_only(false), error);
  return !error;
}

#if !defined(_WIN32)
// The descriptor number the next socket would get; changes if a call leaks a descriptor.
int nextDescriptor() {
  const int fd = ::dup(2);
  ::close(fd);
  return fd;
}
#endif

// A listener from openListener, handed to Asio the way the server does it.
class OpenedListener : public ::testing::Test {
 protected:
  void SetUp() override {
    result_ = openListener(":0");
    ASSERT_TRUE(result_.ok) << result_.errorText;
    acceptor_.assign(result_.ipv6 ? tcp::v6() : tcp::v4(), result_.handle);
  }

  // Connects a client to the given loopback address and accepts it; the accepted socket, or
  // nothing if either side failed. Bounded by a time limit, not by the peer.
  std::optional<tcp::socket> connectAndAccept(const asio::ip::address& loopback, tcp::socket& client) {
    asio::error_code connectError;
    client.connect(tcp::endpoint(loopback, result_.port), connectError);
    EXPECT_FALSE(connectError) << connectError.message();
    if (connectError) return std::nullopt;

    tcp::socket accepted(io_);
    std::optional<asio::error_code> acceptError;
    acceptor_.async_accept(accepted, [&](const asio::error_code& error) { acceptError = error; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(acceptError.has_value()) << "accept did not complete";
    if (!acceptError || *acceptError) return std::nullopt;
    // The accepted socket must be the other end of this client's connection.
    EXPECT_EQ(accepted.remote_endpoint().port(), client.local_endpoint().port());
    return accepted;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  ListenerResult result_;
};

TEST_F(OpenedListener, PortZeroGetsAPortChosenByTheSystem) {
  EXPECT_NE(result_.port, 0);
  EXPECT_EQ(boundPort(result_.handle), result_.port);
  EXPECT_EQ(acceptor_.local_endpoint().port(), result_.port);
  EXPECT_TRUE(acceptor_.local_endpoint().address().is_unspecified());
  EXPECT_EQ(result_.errorText, "");
}

TEST_F(OpenedListener, IsOneDualStackSocketWhereTheHostAllowsIt) {
  if (!hostHasDualStack()) GTEST_SKIP() << "host has no dual-stack IPv6 sockets";
  EXPECT_TRUE(result_.ipv6);
  asio::ip::v6_only v6Only;
  acceptor_.get_option(v6Only);
  EXPECT_FALSE(v6Only.value());
}

TEST_F(OpenedListener, AcceptsAnIpv4LoopbackClient) {
  tcp::socket client(io_);
  EXPECT_TRUE(connectAndAccept(asio::ip::make_address("127.0.0.1"), client).has_value());
}

TEST_F(OpenedListener, AcceptsAnIpv6LoopbackClient) {
  if (!result_.ipv6) GTEST_SKIP() << "listener is IPv4 only on this host";
  tcp::socket client(io_);
  asio::error_code error;
  client.open(tcp::v6(), error);
  if (error) GTEST_SKIP() << "no IPv6 on this host: " << error.message();
  EXPECT_TRUE(connectAndAccept(asio::ip::make_address("::1"), client).has_value());
}

// What lets a restart bind at once while no other program can share the port. POSIX:
// SO_REUSEADDR, past the last run's TIME_WAIT, never SO_REUSEPORT. Windows: neither
// SO_REUSEADDR, which would let another program bind the same port, nor SO_EXCLUSIVEADDRUSE,
// whose connections in TIME_WAIT keep the next run from binding for up to four minutes.
TEST_F(OpenedListener, SetsAddressReuseOnlyWhereItCannotShareThePort) {
  asio::socket_base::reuse_address reuse;
  acceptor_.get_option(reuse);
#if defined(_WIN32)
  EXPECT_FALSE(reuse.value());
  BOOL exclusive = TRUE;
  int length = sizeof exclusive;
  ASSERT_EQ(::getsockopt(result_.handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &length), 0)
      << "error " << ::WSAGetLastError();
  EXPECT_FALSE(exclusive) << "an exclusive bind waits out the last run's TIME_WAIT";
#else
  EXPECT_TRUE(reuse.value());
  int reusePort = 0;
#if defined(SO_REUSEPORT)
  socklen_t length = sizeof reusePort;
  ASSERT_EQ(::getsockopt(result_.handle, SOL_SOCKET, SO_REUSEPORT, &reusePort, &length), 0);
#endif
  EXPECT_EQ(reusePort, 0);
#endif
}

#if defined(_WIN32)
// Without SO_EXCLUSIVEADDRUSE, Windows lets the wildcard bind succeed beside a program that
// listens on the port at one address; the listener finds that program in the system's table of
// listeners and fails as for a taken port. Under Wine the bind itself already fails (the Linux
// rule), so the table's reading is tested on its own here.
struct OneAddressCase {
  const char* address;
  bool listening;
  bool held;
};

class OneAddressHolder : public ::testing::TestWithParam<OneAddressCase> {};

TEST_P(OneAddressHolder, IsFoundOnlyWhileItListens) {
  const OneAddressCase c = GetParam();
  asio::io_context io;
  tcp::acceptor holder(io);
  const asio::ip::address address = asio::ip::make_address(c.address);
  asio::error_code error;
  holder.open(address.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (error) GTEST_SKIP() << "no such sockets on this host: " << error.message();
  holder.bind(tcp::endpoint(address, 0));
  if (c.listening) holder.listen();
  EXPECT_EQ(listen_socket::heldAtOneAddress(holder.local_endpoint().port()), c.held);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OneAddressHolder,
                         ::testing::Values(OneAddressCase{"127.0.0.1", true, true},
                                           OneAddressCase{"::1", true, true},
                                           OneAddressCase{"0.0.0.0", true, false},
                                           OneAddressCase{"::", true, false},
                                           OneAddressCase{"127.0.0.1", false, false}),
                         [](const ::testing::TestParamInfo<OneAddressCase>& info) {
                           std::string name = info.param.address;
                           for (char& ch : name) {
                             if (ch == '.' || ch == ':') ch = '_';
                           }
                           return "At" + name + (info.param.listening ? "Listening" : "BoundOnly");
                         });

TEST(OneAddressHolderOfAFreePort, IsNowhere) {
  const ListenerResult free = openListener(":0");
  ASSERT_TRUE(free.ok) << free.errorText;
  const std::uint16_t port = free.port;
  closeSocket(free.handle);
  EXPECT_FALSE(listen_socket::heldAtOneAddress(port));
}
#endif

#if !defined(_WIN32)
// The listener closes a connection first, so its side of it waits in TIME_WAIT; a listener
// opened again on the port at once must still bind.
TEST_F(OpenedListener, BindsAgainPastItsClosedConnections) {
  tcp::socket client(io_);
  std::optional<tcp::socket> accepted = connectAndAccept(asio::ip::make_address("127.0.0.1"), client);
  ASSERT_TRUE(accepted.has_value());
  accepted->close();
  std::array<char, 1> byte{};
  asio::error_code readError;
  client.read_some(asio::buffer(byte), readError);  // the FIN: the server side is now past FIN-WAIT
  EXPECT_EQ(readError, asio::error::eof);
  acceptor_.close();

  const ListenerResult again = openListener(":" + std::to_string(result_.port));
  EXPECT_TRUE(again.ok) << again.errorText;
  closeSocket(again.handle);
}
#endif

#if !defined(_WIN32)
TEST_F(OpenedListener, IsBlockingAndClosedOnExec) {
  const int descriptorFlags = ::fcntl(result_.handle, F_GETFD);
  ASSERT_NE(descriptorFlags, -1);
  EXPECT_NE(descriptorFlags & FD_CLOEXEC, 0);
  const int statusFlags = ::fcntl(result_.handle, F_GETFL);
  ASSERT_NE(statusFlags, -1);
  EXPECT_EQ(statusFlags & O_NONBLOCK, 0);
}
#endif

#if !defined(_WIN32)
int tcpOption(tcp::socket& socket, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, option, &value, &length), 0) << "option " << option;
  return value;
}
#endif

// The bound on unacknowledged data follows the probe count this very socket uses.
void expectUnacknowledgedLimit(tcp::socket& accepted) {
#if defined(TCP_USER_TIMEOUT) && defined(TCP_KEEPCNT)
  EXPECT_EQ(tcpOption(accepted, TCP_USER_TIMEOUT), unacknowledgedLimitSeconds(tcpOption(accepted, TCP_KEEPCNT)) * 1000);
#else
  (void)accepted;
#endif
}

void expectNoDelayAndKeepAlive(tcp::socket& accepted) {
  tcp::no_delay noDelay;
  accepted.get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  asio::socket_base::keep_alive keepAlive;
  accepted.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
#if !defined(_WIN32) && defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  for (int option : {TCP_KEEPIDLE, TCP_KEEPINTVL}) EXPECT_EQ(tcpOption(accepted, option), 15) << "option " << option;
#endif
  expectUnacknowledgedLimit(accepted);
}

TEST_F(OpenedListener, AcceptedSocketGetsNoDelayAndKeepAlive) {
  tcp::socket client(io_);
  std::optional<tcp::socket> accepted = connectAndAccept(asio::ip::make_address("127.0.0.1"), client);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(configureAcceptedSocket(accepted->native_handle()), 0);
  expectNoDelayAndKeepAlive(*accepted);
}

#if defined(TCP_USER_TIMEOUT) && defined(TCP_KEEPCNT)
// A socket whose probe count is not the system's gets the limit of its own count, not of a
// count assumed.
TEST_F(OpenedListener, UnacknowledgedLimitFollowsTheSocketsOwnProbeCount) {
  tcp::socket client(io_);
  std::optional<tcp::socket> accepted = connectAndAccept(asio::ip::make_address("127.0.0.1"), client);
  ASSERT_TRUE(accepted.has_value());
  for (int probes : {1, 3, 20}) {
    ASSERT_EQ(::setsockopt(accepted->native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes), 0);
    EXPECT_EQ(configureAcceptedSocket(accepted->native_handle()), 0);
    EXPECT_EQ(tcpOption(*accepted, TCP_USER_TIMEOUT), (15 + probes * 15) * 1000) << probes << " probes";
  }
}
#endif

#if defined(_WIN32)
// Windows takes TCP_MAXRT in seconds. Where the provider refuses it (Wine 8 does), the connection
// is still configured and served.
TEST_F(OpenedListener, AcceptedSocketGetsTheRetransmissionLimitWhereTheProviderHasIt) {
  tcp::socket client(io_);
  std::optional<tcp::socket> accepted = connectAndAccept(asio::ip::make_address("127.0.0.1"), client);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(configureAcceptedSocket(accepted->native_handle()), 0);
  DWORD probes = 0;
  int length = sizeof probes;
  if (::getsockopt(accepted->native_handle(), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<char*>(&probes), &length) != 0) {
    probes = 10;  // the count of every version before it could be read
  }
  DWORD seconds = 0;
  length = sizeof seconds;
  if (::getsockopt(accepted->native_handle(), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<char*>(&seconds), &length) != 0) {
    GTEST_SKIP() << "the provider has no TCP_MAXRT: error " << ::WSAGetLastError();
  }
  EXPECT_EQ(seconds, static_cast<DWORD>(unacknowledgedLimitSeconds(static_cast<int>(probes))));
}
#endif

// The keep-alive timer under the limit drops an idle connection at its first firing, with a probe
// out, at or past the limit; it fires keepAliveSeconds after the last traffic and then every
// keepAliveSeconds. That must be the firing after the last probe the count allows: one earlier
// cuts a live but quiet peer short, one later holds a vanished one longer than before.
TEST(UnacknowledgedLimit, EndsKeepAliveAtTheProbeCountAlone) {
  for (int probes = 1; probes <= 20; ++probes) {
    const int limit = unacknowledgedLimitSeconds(probes);
    int firing = 1;
    while (keepAliveSeconds + firing * keepAliveSeconds < limit) ++firing;
    EXPECT_EQ(firing, probes) << probes << " probes";
  }
}

// The server relies on this where the system promises it: options set on the listener only.
// A connection the backlog takes before serving begins (as pollers reconnect at a restart) has
// the settings too: the listener had them before it listened.
TEST_F(OpenedListener, AcceptedSocketHasTheListenersOptionsFromItsFirstConnection) {
  if (!acceptedSocketsInheritOptions) GTEST_SKIP() << "accepted sockets are configured one by one here";
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    if (std::string_view(loopback) == "::1" && !result_.ipv6) continue;
    tcp::socket client(io_);
    std::optional<tcp::socket> accepted = connectAndAccept(asio::ip::make_address(loopback), client);
    ASSERT_TRUE(accepted.has_value()) << loopback;
    expectNoDelayAndKeepAlive(*accepted);
  }
}

// Another socket already listens on a port, dual-stack or IPv4 alone, with or without
// address reuse of its own; opening the listener there must fail at bind.
struct Holder {
  bool ipv6;
  bool reuseAddress;
};

class PortInUse : public ::testing::TestWithParam<Holder> {
 protected:
  void SetUp() override {
    asio::error_code error;
    const Holder holder = GetParam();
    holder_.open(holder.ipv6 ? tcp::v6() : tcp::v4(), error);
    if (error) GTEST_SKIP() << "no such sockets on this host: " << error.message();
    if (holder.ipv6) holder_.set_option(asio::ip::v6_only(false), error);
    holder_.set_option(asio::socket_base::reuse_address(holder.reuseAddress));
    holder_.bind(tcp::endpoint(holder.ipv6 ? tcp::v6() : tcp::v4(), 0));
    holder_.listen();
    port_ = holder_.local_endpoint().port();
  }

  std::string expectedBindError() const {
    return "listen tcp :" + std::to_string(port_) + ": bind: " + os::systemErrorText(asio::error::address_in_use);
  }

  asio::io_context io_;
  tcp::acceptor holder_{io_};
  unsigned short port_ = 0;
};

TEST_P(PortInUse, FailsAtBindNamingThePortInDecimal) {
  // However the port is written, the error shows it as a plain decimal number.
  for (const std::string& portText : {std::to_string(port_), "000" + std::to_string(port_), "+" + std::to_string(port_)}) {
    SCOPED_TRACE(portText);
#if !defined(_WIN32)
    const int before = nextDescriptor();
#endif
    const ListenerResult result = openListener(":" + portText);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.handle, invalidSocket);
    EXPECT_EQ(result.errorText, expectedBindError());
#if !defined(_WIN32)
    EXPECT_EQ(nextDescriptor(), before) << "the failed socket was left open";
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, PortInUse,
                         ::testing::Values(Holder{true, false}, Holder{true, true}, Holder{false, false},
                                           Holder{false, true}),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return std::string(info.param.ipv6 ? "DualStack" : "Ipv4") +
                                  (info.param.reuseAddress ? "WithReuse" : "WithoutReuse");
                         });

TEST(ListenerAddressErrors, WrongPortTextOpensNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":70000", "listen tcp: address 70000: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: no such host"},
      {":80\t80", "listen tcp: lookup tcp/80\t80: no such host"},
      {":1:2", "listen tcp: address :1:2: too many colons in address"},
      {":[80]", "listen tcp: address :[80]: unexpected '[' in address"},
  };
  for (const auto& [address, errorText] : cases) {
    SCOPED_TRACE(address);
#if !defined(_WIN32)
    const int before = nextDescriptor();
#endif
    const ListenerResult result = openListener(address);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.handle, invalidSocket);
    EXPECT_EQ(result.port, 0);
    EXPECT_EQ(result.errorText, errorText);
#if !defined(_WIN32)
    EXPECT_EQ(nextDescriptor(), before);
#endif
  }
}

}  // namespace
}  // namespace kestrin::net
