#include "packaging/windows/setup/install_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_directory.hpp"

namespace kestrin::setup {
namespace {

namespace fs = std::filesystem;

// The entries made in the folder before it is checked: a name ending in "/" is a folder.
struct Case {
  const char* what;
  std::vector<std::string> entries;
  const char* foreign;  // the name the reason gives; null where the folder may be used
};

void make(const fs::path& folder, const std::vector<std::string>& entries) {
  fs::create_directories(folder);
  for (const std::string& entry : entries) {
    const fs::path path = folder / fs::u8path(entry);
    if (entry.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  }
}

TEST(InstallFolder, OnlyAnEmptyFolderOrAnEarlierInstallsFilesMayBeUsed) {
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"an earlier install", {"kestrin-daemon.exe", "README.md", "LICENSE", "Uninstall.exe", "kestrin-setup.exe"}, nullptr},
      {"an upgrade cut short", {"kestrin-daemon.exe.old", "config/daemon.properties.kept"}, nullptr},
      {"the earliest layout", {"kestrin-daemon.exe", "config/daemon.properties", "kestrin-daemon.log", "kestrin-daemon.log.1"}, nullptr},
      {"names in another case", {"KESTRIN-DAEMON.EXE", "readme.md", "Config/Daemon.Properties"}, nullptr},
      {"an empty config folder", {"config/"}, nullptr},
      {"another program's file", {"kestrin-daemon.exe", "notes.txt"}, "notes.txt"},
      {"the first foreign name in name order", {"b.dll", "a.exe", "LICENSE"}, "a.exe"},
      {"a folder of its own", {"logs/"}, "logs"},
      {"a folder named as one of the files", {"README.md/"}, "README.md"},
      {"something else in config", {"config/daemon.properties", "config/other.ini"}, "config/other.ini"},
      {"a folder in config", {"config/old/"}, "config/old"},
      {"a volume's root", {"$RECYCLE.BIN/", "System Volume Information/", "pagefile.sys"}, "$RECYCLE.BIN"},
      {"a program's files", {"Kestrin daemon/kestrin-daemon.exe"}, "Kestrin daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDirectory temp;
    const fs::path folder = temp.path() / "Kestrin daemon";
    make(folder, c.entries);
    const std::vector<std::string> before = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
      return names;
    }();
    const FolderCheck check = checkInstallFolder(folder);
    if (c.foreign == nullptr) {
      EXPECT_TRUE(check.ok) << check.reason;
    } else {
      EXPECT_FALSE(check.ok);
      EXPECT_NE(check.reason.find("holds files that are not the Kestrin daemon's, such as \"" + std::string(c.foreign) + "\": "),
                std::string::npos)
          << check.reason;
    }
    // The check changes nothing.
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) after.push_back(entry.path().string());
    EXPECT_EQ(after, before);
  }
}

TEST(InstallFolder, AFolderThatDoesNotExistYetMayBeUsed) {
  testing_support::TempDirectory temp;
  EXPECT_TRUE(checkInstallFolder(temp.path() / "Kestrin daemon").ok);
  EXPECT_TRUE(checkInstallFolder(temp.path() / "new" / "Kestrin daemon").ok);
  EXPECT_FALSE(fs::exists(temp.path() / "new"));
}

TEST(InstallFolder, TheReasonNamesTheFolderAndWhatToDo) {
  testing_support::TempDirectory temp;
  const fs::path folder = temp.path() / "Apps";
  make(folder, {"tool.exe"});
  const FolderCheck check = checkInstallFolder(folder);
  EXPECT_EQ(check.reason, "The folder \"" + folder.string() +
                              "\" holds files that are not the Kestrin daemon's, such as \"tool.exe\": choose a new or "
                              "empty folder, or the folder of an earlier install.");
}

TEST(InstallFolder, AFileIsNoFolder) {
  testing_support::TempDirectory temp;
  const fs::path file = temp.path() / "Kestrin daemon";
  std::ofstream(file) << "x";
  const FolderCheck check = checkInstallFolder(file);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.reason.find("exists and is not a folder"), std::string::npos) << check.reason;
}

#if !defined(_WIN32)
// A link is never the installers' own: it may lead anywhere, and the ACL changes would follow it.
TEST(InstallFolder, LinksAreRefused) {
  testing_support::TempDirectory temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  make(elsewhere, {});
  const fs::path folder = temp.path() / "Kestrin daemon";
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_NE(checkInstallFolder(folder).reason.find("is a link"), std::string::npos);

  const fs::path holding = temp.path() / "holding";
  make(holding, {});
  fs::create_directory_symlink(elsewhere, holding / "config");
  EXPECT_NE(checkInstallFolder(holding).reason.find("such as \"config\""), std::string::npos);
}
#endif

}  // namespace
}  // namespace kestrin::setup
