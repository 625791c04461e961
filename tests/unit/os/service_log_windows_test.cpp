// What a Windows service leaves for its operators: the event texts its .exe carries, and the log
// file that is renamed aside at its size limit. Built and run on Windows (under Wine here).
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "event_messages.h"
#include "platform/os/rotating_log_file.hpp"
#include "tests/support/temp_directory.hpp"

namespace kestrin::os {
namespace {

// The daemon's .exe, beside the tests' folder in the build tree.
std::filesystem::path daemonExecutable() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path().parent_path() / "kestrin-daemon.exe";
}

struct EventText {
  const char* name;
  DWORD id;
};

TEST(EventMessages, TheDaemonCarriesEachEventsTextWithTheLineAsItsOneInsertion) {
  HMODULE module = ::LoadLibraryExW(daemonExecutable().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "cannot load " << daemonExecutable().string() << " as data";
  const EventText events[] = {
      {"started", KESTRIN_EVENT_STARTED},
      {"configuration failure", KESTRIN_EVENT_CONFIGURATION_FAILURE},
      {"serving failure", KESTRIN_EVENT_SERVING_FAILURE},
      {"accept shortage", KESTRIN_EVENT_ACCEPT_SHORTAGE},
      {"an installer's refusal", KESTRIN_EVENT_SETUP_FAILURE},
  };
  const wchar_t* line = L"2026/12/17 15:00:00 listen tcp :8080: bind: in use";
  for (const EventText& event : events) {
    SCOPED_TRACE(event.name);
    wchar_t text[512];
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(line)};
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, event.id, 0x409, text,
                         static_cast<DWORD>(std::size(text)), reinterpret_cast<va_list*>(arguments));
    ASSERT_GT(length, 0u) << "no text for event " << (event.id & 0xFFFF) << ": error " << ::GetLastError();
    EXPECT_EQ(std::wstring(text, length), std::wstring(line) + L"\r\n");
  }
  EXPECT_EQ(KESTRIN_EVENT_STARTED & 0xFFFF, 1u);
  EXPECT_EQ(KESTRIN_EVENT_CONFIGURATION_FAILURE & 0xFFFF, 2u);
  EXPECT_EQ(KESTRIN_EVENT_SERVING_FAILURE & 0xFFFF, 3u);
  EXPECT_EQ(KESTRIN_EVENT_ACCEPT_SHORTAGE & 0xFFFF, 4u);
  EXPECT_EQ(KESTRIN_EVENT_SETUP_FAILURE & 0xFFFF, 5u);
  ::FreeLibrary(module);
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(RotatingLogFile, AppendsAndRenamesTheFileAsideOnceALineWouldPassTheLimit) {
  testing_support::TempDirectory folder;
  const auto path = folder.path() / "kestrin-daemon.log";
  const auto aside = folder.path() / "kestrin-daemon.log.1";
  {
    std::ofstream earlier(path, std::ios::binary);
    earlier << "from the last run\n";  // 18 bytes
  }
  RotatingLogFile log(path.wstring(), 40);
  ASSERT_TRUE(log.open());
  EXPECT_TRUE(log.write("line one\n"));    // 27
  EXPECT_TRUE(log.write("line two\n"));    // 36
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(log.write("line three\n"));  // 47 would pass 40: renamed first
  EXPECT_EQ(contents(aside), "from the last run\nline one\nline two\n");
  EXPECT_EQ(contents(path), "line three\n");

  // The next rotation replaces the older file.
  EXPECT_TRUE(log.write(std::string(35, 'x') + "\n"));
  EXPECT_EQ(contents(aside), "line three\n");
  EXPECT_EQ(contents(path), std::string(35, 'x') + "\n");
}

TEST(RotatingLogFile, ALineLongerThanTheLimitIsStillWrittenWhole) {
  testing_support::TempDirectory folder;
  const auto path = folder.path() / "kestrin-daemon.log";
  RotatingLogFile log(path.wstring(), 8);
  ASSERT_TRUE(log.open());
  EXPECT_TRUE(log.write("a line of more than eight bytes\n"));
  EXPECT_EQ(contents(path), "a line of more than eight bytes\n");
}

TEST(RotatingLogFile, AFolderThatDoesNotExistCannotBeOpened) {
  testing_support::TempDirectory folder;
  RotatingLogFile log((folder.path() / "missing" / "kestrin-daemon.log").wstring(), 1024);
  EXPECT_FALSE(log.open());
  EXPECT_FALSE(log.write("nowhere\n"));
}

}  // namespace
}  // namespace kestrin::os
#endif
