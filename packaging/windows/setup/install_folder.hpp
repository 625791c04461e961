#pragma once
// Where an installer may put the program: the installers change the owner and the ACLs of the
// folder and everything in it, so only a folder that is theirs may be used. That is one that does
// not exist yet, is empty, or holds only what an earlier install of this program left there.
#include <filesystem>
#include <string>

namespace kestrin::setup {

struct FolderCheck {
  bool ok = false;
  std::string reason;  // when not ok: one sentence an administrator can act on
};

// Refuses a folder holding anything else (the first such name, in name order, is in the reason),
// a path that is not a folder, and a folder that cannot be read.
FolderCheck checkInstallFolder(const std::filesystem::path& folder);

}  // namespace kestrin::setup
