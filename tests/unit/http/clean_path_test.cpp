#include "platform/http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::http {
namespace {

using namespace std::string_literals;

struct CleanCase {
  std::string path;
  std::string clean;
};

const std::vector<CleanCase>& cleanCases() {
  static const std::vector<CleanCase> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"a", "/a"},
      {"a/b", "/a/b"},
      {".", "/"},
      {"..", "/"},
      {"/health", "/health"},
      {"/a/b", "/a/b"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/../../a/..", "/"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/../", "/"},
      {"/...", "/..."},
      {"/.../", "/.../"},
      {"/a/.../..", "/a"},
      {"/.a", "/.a"},
      {"/a./", "/a./"},
      {"/..a/a..", "/..a/a.."},
      {"/a/.b/", "/a/.b/"},
      {"/ab/cd/../ef", "/ab/ef"},
      {"/abc/../d", "/d"},
      {"/a\0b/../c"s, "/c"},
      {"/\0/./"s, "/\0/"s},
      {"/a?b/../c", "/c"},
  };
  return cases;
}

TEST(CleanPath, ComputesTheCleanForm) {
  for (const CleanCase& c : cleanCases()) EXPECT_EQ(cleanPath(c.path), c.clean) << "path \"" << c.path << "\"";
}

TEST(CleanPath, IsCleanPathAgreesOnTheTable) {
  for (const CleanCase& c : cleanCases()) {
    EXPECT_EQ(isCleanPath(c.path), c.path == c.clean) << "path \"" << c.path << "\"";
    EXPECT_TRUE(isCleanPath(c.clean)) << "clean form \"" << c.clean << "\"";
  }
}

// Every string up to 7 bytes over the bytes that matter to cleaning: 3280 strings.
std::vector<std::string> allShortPaths() {
  std::vector<std::string> paths = {""};
  size_t levelStart = 0;
  for (int length = 1; length <= 7; ++length) {
    size_t levelEnd = paths.size();
    for (size_t i = levelStart; i < levelEnd; ++i)
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    levelStart = levelEnd;
  }
  return paths;
}

TEST(CleanPath, IsCleanPathAgreesOnAllShortPaths) {
  for (const std::string& path : allShortPaths())
    EXPECT_EQ(isCleanPath(path), cleanPath(path) == path) << "path \"" << path << "\"";
}

TEST(CleanPath, ResultIsCleanAndKeepsTheTrailingSlash) {
  for (const std::string& path : allShortPaths()) {
    const std::string clean = cleanPath(path);
    SCOPED_TRACE("path \"" + path + "\" cleaned to \"" + clean + "\"");
    ASSERT_FALSE(clean.empty());
    EXPECT_EQ(clean.front(), '/');
    EXPECT_EQ(clean.find("//"), std::string::npos);
    EXPECT_EQ(("/" + clean + "/").find("/./"), std::string::npos);
    EXPECT_EQ(("/" + clean + "/").find("/../"), std::string::npos);
    EXPECT_EQ(cleanPath(clean), clean);
    if (clean != "/") {
      EXPECT_EQ(clean.back() == '/', !path.empty() && path.back() == '/');
    }
  }
}

}  // namespace
}  // namespace kestrin::http
