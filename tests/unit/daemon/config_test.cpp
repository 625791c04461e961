#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KestrinDaemonApplication.hpp"
#include "tests/support/temp_directory.hpp"

namespace {

using namespace std::string_literals;
using kestrin::testing_support::TempDirectory;
using Map = std::map<std::string, std::string>;

struct ConfigCase {
  const char* name;
  std::string fileBytes;
  Map expected;
};

std::string filler(size_t count, char c) { return std::string(count, c); }

const std::vector<ConfigCase> configCases = {
    {"EmptyFile", "", {}},
    {"BlankLinesAndLinesWithoutEquals", "\n   \n\t\nport 8080\n# a comment\n\n", {}},
    {"PlainLine", "port=8080\n", {{"port", "8080"}}},
    {"BlanksAroundKeyEqualsAndValue", "  port \t=  8080 \t \n", {{"port", "8080"}}},
    {"NothingAfterEquals", "port=\nhost=   \n", {}},
    {"NothingBeforeEquals", "=8080\n \t= 8080\n", {}},
    {"OnlyEquals", "=\n", {}},
    {"SecondEqualsBelongsToTheValue", "url = a=b = c\n", {{"url", "a=b = c"}}},
    {"LaterLineWins", "port=1\nother=x\nport=2\n", {{"port", "2"}, {"other", "x"}}},
    {"EmptyValueDoesNotEraseEarlierOne", "port=1\nport=\n", {{"port", "1"}}},
    {"KeysAreCaseSensitive", "Port=1\nport=2\n", {{"Port", "1"}, {"port", "2"}}},
    {"LastLineWithoutLineFeed", "a=1\nport=8080", {{"a", "1"}, {"port", "8080"}}},
    {"CarriageReturnLineFeedEnds", "a=1\r\nport=8080\r\n", {{"a", "1"}, {"port", "8080"}}},
    {"CarriageReturnOnlyEndsMakeOneLine", "port=1\rhost=x\r", {{"port", "1\rhost=x"}}},
    {"FiveThousandByteLineIsTwoLines",
     "first=" + filler(4090, 'v') + "second=" + filler(897, 'w') + "\n",
     {{"first", filler(4090, 'v')}, {"second", filler(897, 'w')}}},
    {"LineOfTwoFullBuffersIsTwoLinesAndAnEmptyOne",
     "a=" + filler(4094, 'x') + "b=" + filler(4094, 'y') + "\nc=3\n",
     {{"a", filler(4094, 'x')}, {"b", filler(4094, 'y')}, {"c", "3"}}},
    {"ByteOrderMarkStaysInTheKey", "\xEF\xBB\xBFport=8080\n", {{"\xEF\xBB\xBFport", "8080"}}},
    {"NumberSignLineWithEqualsIsStored", "#port=1\n# note\nport=2\n", {{"#port", "1"}, {"port", "2"}}},
    {"UnicodeSpaceAroundKeyAndValue",
     "\xC2\xA0port\xE3\x80\x80=\xE2\x80\x82" "8080\xC2\x85\xE2\x80\xA8\n",
     {{"port", "8080"}}},
    {"LoneNoBreakSpaceByteIsKept", "\xA0port=8080\xA0\n", {{"\xA0port", "8080\xA0"}}},
    {"NulBytesAreData", "k\0=v\0\n"s, {{"k\0"s, "v\0"s}}},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ConfigCase& testCase, std::ostream* out) { *out << testCase.name; }

class ConfigFile : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, ReadsIntoTheExpectedMap) {
  const ConfigCase& testCase = GetParam();
  TempDirectory dir;
  std::string path = dir.write("config/daemon.properties", testCase.fileBytes);
  std::unordered_map<std::string, std::string> config = initConfig(path);
  EXPECT_EQ(Map(config.begin(), config.end()), testCase.expected);
}

INSTANTIATE_TEST_SUITE_P(InitConfig, ConfigFile, testing::ValuesIn(configCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// Matches text that begins with the given prefix, taken literally (a path is no regex).
class StartsWithText : public testing::MatcherInterface<const std::string&> {
 public:
  explicit StartsWithText(std::string prefix) : prefix_(std::move(prefix)) {}
  bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
    return text.compare(0, prefix_.size(), prefix_) == 0;
  }
  void DescribeTo(std::ostream* out) const override { *out << "starts with " << testing::PrintToString(prefix_); }

 private:
  std::string prefix_;
};

testing::Matcher<const std::string&> startsWith(std::string prefix) {
  return testing::MakeMatcher(new StartsWithText(std::move(prefix)));
}

TEST(InitConfigDeathTest, MissingFileEndsWithStatusTwoAfterOpenReport) {
  TempDirectory dir;
  std::string path = (dir.path() / "config/daemon.properties").generic_string();
  EXPECT_EXIT(initConfig(path), testing::ExitedWithCode(2), startsWith("panic: open " + path + ": "));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(InitConfigDeathTest, DirectoryInPlaceOfTheFileEndsWithStatusTwoAfterReadReport) {
  TempDirectory dir;
  std::filesystem::create_directories(dir.path() / "config/daemon.properties");
  std::string path = (dir.path() / "config/daemon.properties").generic_string();
  EXPECT_EXIT(initConfig(path), testing::ExitedWithCode(2), startsWith("panic: read " + path + ": "));
}

// The daemon passes its relative path; it resolves against the working directory, and the
// report shows it exactly as passed. The directory change happens in the child only.
TEST(InitConfigDeathTest, RelativePathResolvesAgainstWorkingDirectory) {
  TempDirectory dir;
  dir.write("config/daemon.properties", "port=8080\n");
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir.path());
        auto config = initConfig("./config/daemon.properties");
        std::_Exit(config.size() == 1 && config["port"] == "8080" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(InitConfigDeathTest, MissingRelativePathIsReportedAsPassed) {
  TempDirectory dir;
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir.path());
        initConfig("./config/daemon.properties");
      },
      testing::ExitedWithCode(2), startsWith("panic: open ./config/daemon.properties: "));
}

}  // namespace
