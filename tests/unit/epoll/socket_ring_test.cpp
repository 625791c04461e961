// The ring: many reads, or sends, in one system call, each with its own socket's result.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/epoll/socket_ring.hpp"
#include "tests/support/socket_pairs.hpp"

namespace kestrin::net {
namespace {

TEST(SocketRingTest, EachReadGetsItsOwnSocketsResult) {
  SocketRing ring;
  if (!ring.open(8)) GTEST_SKIP() << "this system offers no io_uring";
  SocketPairs pairs(4);
  pairs.send(0, "first");
  pairs.send(1, "second, longer than its buffer");
  ::shutdown(pairs.peer(3), SHUT_WR);
  char buffers[4][8];
  std::vector<Transfer> batch;
  for (std::size_t i = 0; i < 4; ++i)
    batch.push_back({.fd = pairs.first(i), .size = sizeof buffers[i], .buffer = buffers[i], .result = 12345});
  ring.receiveBatch(batch);
  ASSERT_EQ(batch[0].result, 5);
  EXPECT_EQ(std::string(buffers[0], 5), "first");
  ASSERT_EQ(batch[1].result, 8);  // never more than the buffer
  EXPECT_EQ(std::string(buffers[1], 8), "second, ");
  EXPECT_EQ(batch[2].result, -EAGAIN);  // nothing there: answered at once, not waited for
  EXPECT_EQ(batch[3].result, 0);        // the peer ended its side
}

TEST(SocketRingTest, AFailedReadLeavesTheOthersAlone) {
  SocketRing ring;
  if (!ring.open(8)) GTEST_SKIP() << "this system offers no io_uring";
  SocketPairs pairs(2);
  pairs.send(1, "after");
  char buffers[3][8];
  std::vector<Transfer> batch = {{.fd = pairs.first(0), .size = 8, .buffer = buffers[0], .result = 0},
                                 {.fd = -1, .size = 8, .buffer = buffers[1], .result = 0},
                                 {.fd = pairs.first(1), .size = 8, .buffer = buffers[2], .result = 0}};
  ring.receiveBatch(batch);
  EXPECT_EQ(batch[0].result, -EAGAIN);
  EXPECT_EQ(batch[1].result, -EBADF);
  ASSERT_EQ(batch[2].result, 5);
  EXPECT_EQ(std::string(buffers[2], 5), "after");
}

TEST(SocketRingTest, ReadsBeyondItsCapacityAreLeftToTheCaller) {
  SocketRing ring;
  if (!ring.open(2)) GTEST_SKIP() << "this system offers no io_uring";
  const std::size_t count = ring.capacity() + 1;
  SocketPairs pairs(count);
  std::vector<char> space(count);
  std::vector<Transfer> batch;
  for (std::size_t i = 0; i < count; ++i) {
    pairs.send(i, "x");
    batch.push_back({.fd = pairs.first(i), .size = 1, .buffer = &space[i], .result = 0});
  }
  ring.receiveBatch(batch);
  for (std::size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(batch[i].result, 1) << i;
  EXPECT_EQ(batch.back().result, Transfer::notMade);
  // Its bytes are still in its socket.
  char byte = 0;
  EXPECT_EQ(::recv(pairs.first(count - 1), &byte, 1, 0), 1);
}

TEST(SocketRingTest, EachSendGetsItsOwnSocketsResult) {
  SocketRing ring;
  if (!ring.open(8)) GTEST_SKIP() << "this system offers no io_uring";
  SocketPairs pairs(3);
  // The second socket has no room left; the third one's peer has gone (and no SIGPIPE may end
  // this process for it).
  pairs.fill(1);
  ::close(pairs.peer(2));
  char text[][8] = {"answer", "full", "gone"};
  std::vector<Transfer> batch;
  for (std::size_t i = 0; i < 3; ++i) batch.push_back({pairs.first(i), 6, text[i], 0});
  ring.sendBatch(batch);
  ASSERT_EQ(batch[0].result, 6);
  char got[8] = {};
  EXPECT_EQ(::recv(pairs.peer(0), got, sizeof got, 0), 6);
  EXPECT_EQ(std::string(got, 6), std::string("answer", 6));
  EXPECT_EQ(batch[1].result, -EAGAIN);
  EXPECT_EQ(batch[2].result, -EPIPE);
}

TEST(SocketRingTest, AClosedRingMakesNoRead) {
  SocketRing ring;
  SocketPairs pairs(1);
  pairs.send(0, "x");
  char byte;
  std::vector<Transfer> batch = {{.fd = pairs.first(0), .size = 1, .buffer = &byte, .result = 0}};
  ring.receiveBatch(batch);
  EXPECT_EQ(batch[0].result, Transfer::notMade);
}

}  // namespace
}  // namespace kestrin::net

#endif
