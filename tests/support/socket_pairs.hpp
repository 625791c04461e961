#pragma once
// Linux only: connected socket pairs for the tests of reads and sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::net {

// Socket pairs: first() for the side under test, peer() for the other; all closed at the end.
class SocketPairs {
 public:
  explicit SocketPairs(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
      pairs_.push_back({fds[0], fds[1]});
    }
  }
  ~SocketPairs() {
    for (auto& [mine, peer] : pairs_) {
      if (mine >= 0) ::close(mine);
      if (peer >= 0) ::close(peer);
    }
  }
  int first(std::size_t i) const { return pairs_[i].first; }
  int peer(std::size_t i) const { return pairs_[i].second; }
  // The stream that takes over first(i) closes it.
  int giveFirst(std::size_t i) { return std::exchange(pairs_[i].first, -1); }
  void closePeer(std::size_t i) {
    if (pairs_[i].second >= 0) ::close(std::exchange(pairs_[i].second, -1));
  }
  // Sends from first(i) until its peer's side holds no more: first(i) has no room left.
  void fill(std::size_t i) const {
    char block[4096] = {};
    while (::send(first(i), block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    while (::send(first(i), block, 1, MSG_DONTWAIT) > 0) {
    }
  }
  void send(std::size_t i, const std::string& bytes) const {
    ASSERT_EQ(::send(peer(i), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

 private:
  std::vector<std::pair<int, int>> pairs_;
};

}  // namespace kestrin::net
