#include "packaging/windows/setup/install_folder.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "packaging/windows/setup/quoted_text.hpp"
#include "platform/text/ascii.hpp"

namespace kestrin::setup {

namespace {

using text::ascii::equalsIgnoringCase;

// What either installer puts in the program folder, and what it leaves there itself: the
// program set aside while it is replaced, the uninstaller, and an earlier version's layout, which
// kept the configuration and the log beside the program (and the configuration set aside while
// it is replaced).
constexpr std::array<std::string_view, 8> kestrinFiles = {
    "kestrin-daemon.exe", "kestrin-daemon.exe.old", "kestrin-setup.exe",  "README.md",
    "LICENSE",            "Uninstall.exe",          "kestrin-daemon.log", "kestrin-daemon.log.1"};
constexpr std::string_view configFolder = "config";
constexpr std::array<std::string_view, 2> configFiles = {"daemon.properties", "daemon.properties.kept"};

bool isOneOf(std::string_view name, auto const& names) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view known) { return equalsIgnoringCase(name, known); });
}

std::string text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

FolderCheck refused(const std::filesystem::path& folder, const std::string& why) {
  FolderCheck check;
  // The whole path, as long as Windows' longest a program can ask for.
  check.reason = "The folder " + quotedText(text(folder), 32767) + " " + why;
  return check;
}

// The entries of a folder, sorted by name, each with whether it is a folder or a link (a
// symbolic link or a junction, which is never the installers'); false when it cannot be read.
struct Entry {
  std::string name;
  bool folder;
  bool link;
};
bool listFolder(const std::filesystem::path& folder, std::vector<Entry>& entries, std::error_code& error) {
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    const std::filesystem::file_status status = it->symlink_status(typeError);
    entries.push_back({text(it->path().filename()), status.type() == std::filesystem::file_type::directory,
                       status.type() != std::filesystem::file_type::directory &&
                           status.type() != std::filesystem::file_type::regular});
  }
  if (error) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// The first entry, in name order, that is not the installers': empty where there is none.
std::string firstForeignEntry(const std::vector<Entry>& entries, const std::filesystem::path& folder,
                              std::error_code& error) {
  for (const Entry& entry : entries) {
    if (entry.link) return entry.name;
    if (!entry.folder && isOneOf(entry.name, kestrinFiles)) continue;
    if (entry.folder && equalsIgnoringCase(entry.name, configFolder)) {
      std::vector<Entry> inside;
      const std::filesystem::path config = folder / std::filesystem::u8path(entry.name);
      if (!listFolder(config, inside, error)) return entry.name;
      for (const Entry& held : inside) {
        if (held.folder || held.link || !isOneOf(held.name, configFiles)) return entry.name + "/" + held.name;
      }
      continue;
    }
    return entry.name;
  }
  return {};
}

}  // namespace

FolderCheck checkInstallFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(folder, error);
  if (status.type() == std::filesystem::file_type::not_found) return {true, {}};
  if (error) return refused(folder, "cannot be read (" + error.message() + "): choose another folder.");
  if (status.type() == std::filesystem::file_type::symlink) {
    return refused(folder, "is a link to another place: choose a new or empty folder.");
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return refused(folder, "exists and is not a folder: choose a new or empty folder.");
  }
  std::vector<Entry> entries;
  if (!listFolder(folder, entries, error)) {
    return refused(folder, "cannot be read (" + error.message() + "): choose another folder.");
  }
  const std::string foreign = firstForeignEntry(entries, folder, error);
  if (error) return refused(folder, "cannot be read (" + error.message() + "): choose another folder.");
  if (!foreign.empty()) {
    return refused(folder, "holds files that are not the Kestrin daemon's, such as " + quotedText(foreign) +
                               ": choose a new or empty folder, or the folder of an earlier install.");
  }
  return {true, {}};
}

}  // namespace kestrin::setup
