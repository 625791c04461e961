#include "platform/net/listen_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrin::net {
namespace {

using std::chrono::milliseconds;

ListenerResult taken() {
  ListenerResult result;
  result.errorText = "listen tcp :8080: bind: taken";
  result.addressTaken = true;
  return result;
}

ListenerResult refused() {
  ListenerResult result;
  result.errorText = "listen tcp :8080: bind: refused";
  return result;
}

ListenerResult opened() {
  ListenerResult result;
  result.ok = true;
  return result;
}

// Binds that give the results in turn, the last one for good; counts the binds and the waits.
struct InjectedBinds {
  std::vector<ListenerResult> results;
  int binds = 0;
  std::vector<milliseconds> waits;

  ListenerResult run(ListenRetryTiming timing) {
    return openRetryingWhileTaken(
        [this] {
          const auto index = static_cast<std::size_t>(binds++);
          return results[index < results.size() ? index : results.size() - 1];
        },
        [this](milliseconds interval) { waits.push_back(interval); }, timing);
  }
};

struct RetryCase {
  const char* name;
  std::vector<ListenerResult> results;
  bool ok;
  const char* errorText;
  int binds;
};

// The address is given up (after 3 tries), never (4 minutes of tries a second apart: the first
// and 240 more), or the bind fails for another reason, which is the listener's failure at once.
TEST(ListenRetry, ATakenAddressIsTriedAgainUntilFreedOrTheBound) {
  const RetryCase cases[] = {
      {.name = "free at once", .results = {opened()}, .ok = true, .errorText = "", .binds = 1},
      {.name = "freed on the third try",
       .results = {taken(), taken(), opened()}, .ok = true, .errorText = "", .binds = 3},
      {.name = "never freed",
       .results = {taken()}, .ok = false, .errorText = "listen tcp :8080: bind: taken", .binds = 241},
      {.name = "refused otherwise",
       .results = {refused()}, .ok = false, .errorText = "listen tcp :8080: bind: refused", .binds = 1},
      {.name = "taken, then refused otherwise",
       .results = {taken(), refused()}, .ok = false, .errorText = "listen tcp :8080: bind: refused", .binds = 2},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    InjectedBinds binds{c.results, 0, {}};
    const ListenerResult result = binds.run({});
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.errorText, c.errorText);
    EXPECT_EQ(binds.binds, c.binds);
    // One wait of the interval before every try after the first.
    EXPECT_EQ(binds.waits, std::vector<milliseconds>(static_cast<std::size_t>(c.binds - 1), milliseconds(1000)));
  }
}

// Exits with 3 when an address that stays taken was tried 1 + 5 times, then given up with its
// failure.
[[noreturn]] void retryAnAddressThatStaysTaken() {
  InjectedBinds binds{{taken()}, 0, {}};
  const ListenerResult result = binds.run({milliseconds(5000), milliseconds(1000)});
  std::_Exit(!result.ok && result.addressTaken && binds.binds == 6 ? 3 : 4);
}

TEST(ListenRetryDeathTest, ATakenAddressIsLoggedOnceWithHowLongItIsRetried) {
  EXPECT_EXIT(retryAnAddressThatStaysTaken(), testing::ExitedWithCode(3),
              // Dots for the digits: the only pattern syntax both systems' test framework reads alike.
              "^..../../.. ..:..:.. listen tcp :8080: bind: taken; retrying for up to 5s\n$");
}

}  // namespace
}  // namespace kestrin::net
