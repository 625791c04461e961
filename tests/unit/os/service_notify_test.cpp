// systemd's readiness notification (platform/os/service_posix.cpp): with NOTIFY_SOCKET set,
// attachToServiceManager takes it out of the environment and reportServing sends READY=1 there,
// once. POSIX only: on Windows the same two calls are the service control manager's.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/service.hpp"

namespace kestrin::os {
namespace {

// A datagram socket of the service manager's kind, bound to a path or to an abstract name
// ('@' first, as NOTIFY_SOCKET writes it).
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& name) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(socket_, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  }
  ~NotifyReceiver() { ::close(socket_); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // The next datagram already queued, or "(none)": the daemon sends before reportServing returns.
  std::string next() const {
    char buffer[256];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return "(none)";
    return std::string(buffer, static_cast<size_t>(got));
  }

 private:
  int socket_ = -1;
};

// A socket path must fit the address's 108 bytes, which a test's temporary directory (named after
// the test) need not: a short directory of its own, removed with the socket in it.
class ShortDirectory {
 public:
  ShortDirectory() {
    char pattern[] = "/tmp/kestrin-notify.XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    path_ = pattern;
  }
  ~ShortDirectory() {
    ::unlink(socket().c_str());
    ::rmdir(path_.c_str());
  }
  ShortDirectory(const ShortDirectory&) = delete;
  ShortDirectory& operator=(const ShortDirectory&) = delete;
  std::string socket() const { return path_ + "/notify"; }

 private:
  std::string path_;
};

void expectReadyOnce(const std::string& name) {
  NotifyReceiver receiver(name);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
  attachToServiceManager();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "the variable stays in the environment";
  EXPECT_EQ(receiver.next(), "(none)") << "told before the listener is open";
  reportServing();
  EXPECT_EQ(receiver.next(), "READY=1");
  reportServing();
  EXPECT_EQ(receiver.next(), "(none)") << "told more than once";
}

TEST(ServiceNotify, AtAPathTheManagerIsToldReadyOnceAndTheVariableIsRemoved) {
  ShortDirectory directory;
  expectReadyOnce(directory.socket());
}

TEST(ServiceNotify, AtAnAbstractNameTheManagerIsToldReadyOnce) {
  expectReadyOnce("@kestrin-notify-test-" + std::to_string(::getpid()));
}

TEST(ServiceNotify, WithoutTheVariableNothingIsSent) {
  ShortDirectory directory;
  NotifyReceiver receiver(directory.socket());
  ::unsetenv("NOTIFY_SOCKET");
  attachToServiceManager();
  reportServing();
  EXPECT_EQ(receiver.next(), "(none)");
}

TEST(ServiceNotify, ANameOfNeitherFormIsIgnoredAndRemoved) {
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "relative/notify", 1), 0);
  attachToServiceManager();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  reportServing();  // nowhere to send: nothing happens
}

TEST(ServiceNotify, ASocketNobodyListensOnChangesNothing) {
  ShortDirectory directory;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", directory.socket().c_str(), 1), 0);
  attachToServiceManager();
  reportServing();  // the send fails (no such socket); serving goes on regardless
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

}  // namespace
}  // namespace kestrin::os
#endif
