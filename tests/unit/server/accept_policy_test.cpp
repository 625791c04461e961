#include "platform/server/accept_policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace kestrin::server {

void PrintTo(AcceptAction action, std::ostream* out) {
  *out << (action == AcceptAction::Drop ? "Drop" : action == AcceptAction::Pause ? "Pause" : "Fail");
}

namespace {

struct CodeCase {
  const char* name;
  int code;
  AcceptAction expected;
};

// The codes an AcceptEx completion, a refused AcceptEx or the creation of the socket to accept
// into can report, most of which no test here can make Windows (or Wine) produce.
constexpr CodeCase windowsCases[] = {
    // One connection's failure: dropped, accepting goes on.
    {"ERROR_UNEXP_NET_ERR (reset before the accept completed)", 59, AcceptAction::Drop},
    {"ERROR_NETNAME_DELETED", 64, AcceptAction::Drop},
    {"ERROR_SEM_TIMEOUT", 121, AcceptAction::Drop},
    {"ERROR_NETWORK_UNREACHABLE", 1231, AcceptAction::Drop},
    {"ERROR_HOST_UNREACHABLE", 1232, AcceptAction::Drop},
    {"ERROR_CONNECTION_ABORTED", 1236, AcceptAction::Drop},
    {"WSAEINTR", 10004, AcceptAction::Drop},
    {"WSAEWOULDBLOCK", 10035, AcceptAction::Drop},
    {"WSAENETUNREACH", 10051, AcceptAction::Drop},
    {"WSAENETRESET", 10052, AcceptAction::Drop},
    {"WSAECONNABORTED", 10053, AcceptAction::Drop},
    {"WSAECONNRESET", 10054, AcceptAction::Drop},
    {"WSAENOTCONN", 10057, AcceptAction::Drop},
    {"WSAETIMEDOUT", 10060, AcceptAction::Drop},
    {"WSAEHOSTDOWN", 10064, AcceptAction::Drop},
    {"WSAEHOSTUNREACH", 10065, AcceptAction::Drop},
    // A code nobody listed may repeat on every accept: it pauses, as a shortage does.
    {"unlisted Win32 code", 1229, AcceptAction::Pause},
    {"unlisted Winsock code", 10061, AcceptAction::Pause},
    // Shortages: pause and accept again.
    {"ERROR_TOO_MANY_OPEN_FILES", 4, AcceptAction::Pause},
    {"ERROR_NOT_ENOUGH_MEMORY", 8, AcceptAction::Pause},
    {"ERROR_OUTOFMEMORY", 14, AcceptAction::Pause},
    {"ERROR_NO_SYSTEM_RESOURCES", 1450, AcceptAction::Pause},
    {"ERROR_NONPAGED_SYSTEM_RESOURCES", 1451, AcceptAction::Pause},
    {"ERROR_PAGED_SYSTEM_RESOURCES", 1452, AcceptAction::Pause},
    {"ERROR_WORKING_SET_QUOTA", 1453, AcceptAction::Pause},
    {"ERROR_PAGEFILE_QUOTA", 1454, AcceptAction::Pause},
    {"ERROR_COMMITMENT_LIMIT", 1455, AcceptAction::Pause},
    {"ERROR_NOT_ENOUGH_QUOTA", 1816, AcceptAction::Pause},
    {"WSAEMFILE", 10024, AcceptAction::Pause},
    {"WSAENOBUFS", 10055, AcceptAction::Pause},
    // The listener's own failures: serving ends.
    {"ERROR_OPERATION_ABORTED", 995, AcceptAction::Fail},
    {"ERROR_INVALID_HANDLE", 6, AcceptAction::Fail},
    {"ERROR_INVALID_PARAMETER", 87, AcceptAction::Fail},
    {"WSAENOTSOCK", 10038, AcceptAction::Fail},
    {"WSAEINVAL", 10022, AcceptAction::Fail},
    {"WSAEOPNOTSUPP", 10045, AcceptAction::Fail},
    {"WSAEFAULT", 10014, AcceptAction::Fail},
    {"WSAENETDOWN", 10050, AcceptAction::Fail},
    {"WSANOTINITIALISED", 10093, AcceptAction::Fail},
};

TEST(WindowsAcceptAction, EachCodeGoesToWhoseFailureItIs) {
  for (const CodeCase& c : windowsCases) {
    EXPECT_EQ(windowsAcceptAction(c.code), c.expected) << c.name << " (" << c.code << ")";
  }
}

// Ten shortages in a row, as a persistent failure makes them: exits with 3 when the pauses grew
// from 5 ms, doubling, to the 1 s cap.
[[noreturn]] void pauseTenTimes(const char* errorText) {
  ShortageEpisodes episodes;
  AcceptBackoff backoff(episodes);
  std::vector<long long> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(backoff.onShortage(errorText).count());
  const std::vector<long long> expected{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  std::_Exit(delays == expected ? 3 : 4);
}

// A code the table does not know, repeated on every accept, as a persistent one would be: the
// accepting loop pauses with a growing delay, and only the first of the episode is logged.
TEST(AcceptBackoffDeathTest, AnUnknownCodePausesLongerEachTimeAndIsLoggedOncePerEpisode) {
  constexpr int unknownCode = 1229;
  ASSERT_EQ(windowsAcceptAction(unknownCode), AcceptAction::Pause);
  EXPECT_EXIT(pauseTenTimes("accept tcp [::]:8080: accept: odd"), testing::ExitedWithCode(3),
              // Dots for the digits: the only pattern syntax both systems' test framework reads alike.
              "^..../../.. ..:..:.. http: Accept error: accept tcp .::.:8080: accept: odd; retrying in 5ms\n$");
}

TEST(AcceptBackoff, AnAcceptThatSucceedsStartsTheDelayAgain) {
  ShortageEpisodes episodes;
  AcceptBackoff backoff(episodes);
  (void)episodes.startsEpisode(std::chrono::steady_clock::now());  // the episode's line is out
  EXPECT_EQ(backoff.onShortage("x").count(), 5);
  EXPECT_EQ(backoff.onShortage("x").count(), 10);
  backoff.succeeded();
  EXPECT_EQ(backoff.onShortage("x").count(), 5);
}

TEST(ShortageEpisodes, FailuresCloseTogetherAreOneEpisode) {
  using std::chrono::milliseconds;
  ShortageEpisodes episodes;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(episodes.startsEpisode(start));
  EXPECT_FALSE(episodes.startsEpisode(start + milliseconds(4000)));
  EXPECT_FALSE(episodes.startsEpisode(start + milliseconds(8000)));  // 4 s after the last one
  EXPECT_TRUE(episodes.startsEpisode(start + milliseconds(13001)));
}

#if defined(__linux__)
// The errno values of accept4 and what the epoll server has always done with them.
const CodeCase linuxCases[] = {
    {"ECONNABORTED", ECONNABORTED, AcceptAction::Drop},
    {"ECONNRESET", ECONNRESET, AcceptAction::Drop},
    {"EPROTO", EPROTO, AcceptAction::Drop},
    {"ENETDOWN", ENETDOWN, AcceptAction::Drop},
    {"ENOPROTOOPT", ENOPROTOOPT, AcceptAction::Drop},
    {"EHOSTDOWN", EHOSTDOWN, AcceptAction::Drop},
    {"ENONET", ENONET, AcceptAction::Drop},
    {"EHOSTUNREACH", EHOSTUNREACH, AcceptAction::Drop},
    {"EOPNOTSUPP", EOPNOTSUPP, AcceptAction::Drop},
    {"ENETUNREACH", ENETUNREACH, AcceptAction::Drop},
    {"EINTR", EINTR, AcceptAction::Drop},
    {"EMFILE", EMFILE, AcceptAction::Pause},
    {"ENFILE", ENFILE, AcceptAction::Pause},
    {"ENOBUFS", ENOBUFS, AcceptAction::Pause},
    {"ENOMEM", ENOMEM, AcceptAction::Pause},
    // Anything else is the listener's.
    {"EBADF", EBADF, AcceptAction::Fail},
    {"EINVAL", EINVAL, AcceptAction::Fail},
    {"ENOTSOCK", ENOTSOCK, AcceptAction::Fail},
    {"EFAULT", EFAULT, AcceptAction::Fail},
    {"EPERM", EPERM, AcceptAction::Fail},
};

TEST(LinuxAcceptAction, EachErrnoGoesToWhoseFailureItIs) {
  for (const CodeCase& c : linuxCases) {
    EXPECT_EQ(linuxAcceptAction(c.code), c.expected) << c.name << " (" << c.code << ")";
  }
}
#endif

}  // namespace
}  // namespace kestrin::server
