// The operating-system layer, on whichever system the tests are built for (natively on Linux,
// under Wine for Windows): the pieces the rest of the program takes as given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/os/local_time.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/physical_memory.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/stderr.hpp"
#include "platform/os/system_error_text.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace kestrin::os {
namespace {

struct ErrorCase {
  const char* name;
  int code;
};

// Codes every system describes: not found, access denied, and one the sockets report.
#if defined(_WIN32)
constexpr ErrorCase describedCodes[] = {
    {"file not found", ERROR_FILE_NOT_FOUND}, {"access denied", ERROR_ACCESS_DENIED}, {"address in use", 10048}};
#else
constexpr ErrorCase describedCodes[] = {{"file not found", ENOENT}, {"access denied", EACCES}, {"address in use", EADDRINUSE}};
#endif

TEST(SystemErrorText, IsTheSystemsOwnMessageOnOneLine) {
  for (const ErrorCase& c : describedCodes) {
    const std::string text = systemErrorText(c.code);
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text, "error " + std::to_string(c.code)) << "no text of the system's own";
#if !defined(_WIN32)
    EXPECT_EQ(text, std::strerror(c.code));
#endif
  }
}

TEST(SystemErrorText, ACodeTheSystemCannotDescribeStillGetsAText) {
  const std::string text = systemErrorText(987654321);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(MachineFacts, ProcessorsAndMemoryAreSeen) {
  EXPECT_GE(usableProcessorCount(), 1u);
  EXPECT_GT(physicalMemoryBytes(), 64ull * 1024 * 1024);
}

TEST(LocalTime, IsAPlausibleCalendarTimeNearUtc) {
  const std::time_t now = std::time(nullptr);
  const std::tm local = localTime(now);
  EXPECT_GE(local.tm_year + 1900, 2024);
  EXPECT_GE(local.tm_mon, 0);
  EXPECT_LE(local.tm_mon, 11);
  EXPECT_GE(local.tm_mday, 1);
  EXPECT_LE(local.tm_mday, 31);
  EXPECT_LE(local.tm_hour, 23);
  EXPECT_LE(local.tm_min, 59);
  EXPECT_LE(local.tm_sec, 60);
  // Every zone is within 14 hours of UTC.
  std::tm asUtc = local;
  asUtc.tm_isdst = 0;
#if defined(_WIN32)
  const std::time_t back = _mkgmtime(&asUtc);
#else
  const std::time_t back = timegm(&asUtc);
#endif
  EXPECT_LE(std::abs(static_cast<long long>(back - now)), 14LL * 3600 + 60);
}

// Standard error is checked from a child process, whose standard error the test framework reads.
TEST(StandardErrorDeathTest, BytesArriveExactlyAndTheLoggerStampsItsLine) {
  EXPECT_EXIT(
      {
        writeStderr("exact bytes\n");
        logLine("a logged line");
        std::_Exit(7);
      },
      testing::ExitedWithCode(7),
      // Dots for the digits: the only pattern syntax both systems' test framework reads alike.
      "^exact bytes\n..../../.. ..:..:.. a logged line\n$");
}

}  // namespace
}  // namespace kestrin::os
