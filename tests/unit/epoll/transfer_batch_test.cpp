// Reads and sends made together, on socket pairs and without a loop: each watch gets its own
// result, a lone transfer is left for its watch to make, and a sender told its result may queue
// again without touching the bytes of the round still being told.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/epoll/transfer_batch.hpp"
#include "tests/support/socket_pairs.hpp"

namespace kestrin::net {
namespace {

// A watch that records what its batch told it.
struct Recorder : Watch {
  TransferBatch* batch = nullptr;
  int fd = -1;
  bool told = false;
  bool made = false;
  int result = 0;
  std::string bytes;  // read, or still in the send's buffer when told
  // Sends queued from inside this watch's first send callback: the watch to tell, and its bytes.
  std::vector<std::pair<Recorder*, std::string>> queueWhenTold;

  static void delivered(Watch& watch) {
    auto& self = static_cast<Recorder&>(watch);
    self.told = true;
    const Transfer* read = self.batch->takeQueuedRead(self.fd);
    self.made = read != nullptr;
    if (!read) return;
    self.result = read->result;
    if (read->result > 0) self.bytes.assign(read->buffer, static_cast<std::size_t>(read->result));
  }

  static void sent(Watch& watch) {
    auto& self = static_cast<Recorder&>(watch);
    const Transfer* send = self.batch->takeSent(self.fd);
    ASSERT_NE(send, nullptr);
    // One the batch did not make (a lone one) is the sender's to make, as a stream would.
    if (send->result == Transfer::notMade) {
      ASSERT_EQ(::send(self.fd, send->buffer, send->size, 0), static_cast<ssize_t>(send->size));
    }
    if (self.told) return;  // a later send, queued from a callback
    self.told = true;
    self.made = send->result != Transfer::notMade;
    self.result = send->result;
    self.bytes.assign(send->buffer, send->size);
    for (auto& [target, bytes] : self.queueWhenTold) {
      ASSERT_TRUE(self.batch->queueSend(target->fd, bytes.data(), bytes.size(), *target, sent));
    }
  }
};

std::string receiveAll(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

class TransferBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!batch.open()) GTEST_SKIP() << "this system offers no io_uring";
  }

  std::vector<Recorder> recorders(const SocketPairs& pairs, std::size_t count) {
    std::vector<Recorder> made(count);
    for (std::size_t i = 0; i < count; ++i) {
      made[i].batch = &batch;
      made[i].fd = pairs.first(i);
    }
    return made;
  }

  TransferBatch batch;
};

TEST_F(TransferBatchTest, ReadsMadeTogetherEachGetTheirOwnSocketsBytes) {
  SocketPairs pairs(4);
  pairs.send(0, "first");
  pairs.send(1, std::string(TransferBatch::queuedReadSize + 10, 'x'));
  ::shutdown(pairs.peer(3), SHUT_WR);
  auto watches = recorders(pairs, 4);
  for (auto& watch : watches) {
    ASSERT_TRUE(batch.queueRead(watch.fd, 1 << 20, watch, Recorder::delivered));
  }
  EXPECT_TRUE(batch.hasQueuedReads());
  batch.deliverReads();
  EXPECT_FALSE(batch.hasQueuedReads());
  for (auto& watch : watches) {
    EXPECT_TRUE(watch.told);
    EXPECT_TRUE(watch.made);
  }
  EXPECT_EQ(watches[0].bytes, "first");
  // A queued read brings at most queuedReadSize; the rest stays for the watch's own read.
  EXPECT_EQ(watches[1].bytes, std::string(TransferBatch::queuedReadSize, 'x'));
  EXPECT_EQ(watches[2].result, -EAGAIN);
  EXPECT_EQ(watches[3].result, 0);
}

TEST_F(TransferBatchTest, ALoneReadIsLeftForItsWatchToMake) {
  SocketPairs pairs(1);
  pairs.send(0, "alone");
  auto watches = recorders(pairs, 1);
  ASSERT_TRUE(batch.queueRead(watches[0].fd, 64, watches[0], Recorder::delivered));
  batch.deliverReads();
  EXPECT_TRUE(watches[0].told);
  EXPECT_FALSE(watches[0].made);
  EXPECT_EQ(receiveAll(pairs.first(0)), "alone");
}

TEST_F(TransferBatchTest, ABatchTakesNoMoreThanItsSize) {
  SocketPairs pairs(1);
  std::vector<Recorder> watches(TransferBatch::batchSize + 1);
  for (auto& watch : watches) {
    watch.batch = &batch;
    watch.fd = pairs.first(0);
  }
  for (std::size_t i = 0; i < TransferBatch::batchSize; ++i) {
    EXPECT_TRUE(batch.queueRead(watches[i].fd, 16, watches[i], Recorder::delivered));
    EXPECT_TRUE(batch.queueSend(watches[i].fd, "x", 1, watches[i], Recorder::sent));
  }
  EXPECT_FALSE(batch.queueRead(watches.back().fd, 16, watches.back(), Recorder::delivered));
  EXPECT_FALSE(batch.queueSend(watches.back().fd, "x", 1, watches.back(), Recorder::sent));
  const std::string big(TransferBatch::queuedSendSize + 1, 'b');
  batch.deliverReads();
  batch.flushSends();
  EXPECT_FALSE(batch.queueSend(watches.back().fd, big.data(), big.size(), watches.back(), Recorder::sent));
}

TEST_F(TransferBatchTest, SendsMadeTogetherReachTheirOwnPeersAndAFullSocketSaysSo) {
  SocketPairs pairs(3);
  pairs.fill(2);
  auto watches = recorders(pairs, 3);
  std::string answers[] = {"answer zero", "answer one", "answer two"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(batch.queueSend(watches[i].fd, answers[i].data(), answers[i].size(), watches[i], Recorder::sent));
  }
  // The bytes were copied: what the caller does with its own afterwards does not matter.
  answers[0].assign(answers[0].size(), '?');
  batch.flushSends();
  EXPECT_EQ(watches[0].result, static_cast<int>(std::string("answer zero").size()));
  EXPECT_EQ(watches[1].result, static_cast<int>(answers[1].size()));
  EXPECT_EQ(watches[2].result, -EAGAIN);
  EXPECT_EQ(receiveAll(pairs.peer(0)), "answer zero");
  EXPECT_EQ(receiveAll(pairs.peer(1)), "answer one");
}

// The case the two rounds exist for: the first sender of a round, told its result, queues its
// next answer and another socket's while the second sender of the round has not been told yet.
// The second's bytes must still be its own when it is told, and the first peer reads both of
// its answers in order.
TEST_F(TransferBatchTest, ASenderThatQueuesAgainFromItsCallbackLeavesTheToldRoundIntact) {
  SocketPairs pairs(3);
  auto watches = recorders(pairs, 3);
  const std::string first = "first answer";
  const std::string second(TransferBatch::queuedSendSize, 'S');
  const std::string next(TransferBatch::queuedSendSize, 'N');
  const std::string third(TransferBatch::queuedSendSize, 'T');
  watches[0].queueWhenTold = {{&watches[0], next}, {&watches[2], third}};
  ASSERT_TRUE(batch.queueSend(watches[0].fd, first.data(), first.size(), watches[0], Recorder::sent));
  ASSERT_TRUE(batch.queueSend(watches[1].fd, second.data(), second.size(), watches[1], Recorder::sent));
  batch.flushSends();
  EXPECT_FALSE(batch.hasQueuedSends());
  EXPECT_EQ(watches[0].bytes, first);
  EXPECT_EQ(watches[1].bytes, second) << "a send queued from a callback overwrote the round being told";
  EXPECT_EQ(watches[2].bytes, third);
  EXPECT_EQ(receiveAll(pairs.peer(0)), first + next);
  EXPECT_EQ(receiveAll(pairs.peer(1)), second);
  EXPECT_EQ(receiveAll(pairs.peer(2)), third);
}

TEST(TransferBatchUnopened, QueuesNothingSoEveryTransferIsMadeDirectly) {
  TransferBatch batch;
  Recorder watch;
  watch.batch = &batch;
  EXPECT_FALSE(batch.isOpen());
  EXPECT_FALSE(batch.queueRead(0, 16, watch, Recorder::delivered));
  EXPECT_FALSE(batch.queueSend(0, "x", 1, watch, Recorder::sent));
}

}  // namespace
}  // namespace kestrin::net

#endif
