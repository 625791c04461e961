#include "platform/os/open_files_limit.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>

namespace kestrin::os {
namespace {

// Lowers the soft limit for the test and puts the original back afterwards.
class LoweredOpenFilesLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0);
    if (original_.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft limit";
    rlimit lowered = original_;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }

  rlimit original_{};
};

TEST_F(LoweredOpenFilesLimit, SoftLimitIsRaisedToTheHardLimit) {
  raiseOpenFilesLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_max, original_.rlim_max);
#if !defined(__APPLE__)
  EXPECT_EQ(now.rlim_cur, original_.rlim_max);
#else
  EXPECT_GT(now.rlim_cur, rlim_t{64});
#endif
}

}  // namespace
}  // namespace kestrin::os
#endif
