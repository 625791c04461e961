#include "platform/os/open_files_limit.hpp"

namespace kestrin::os {

// Sockets on Windows are not bounded by a per-process descriptor limit: nothing to raise.
void raiseOpenFilesLimit() noexcept {}

}  // namespace kestrin::os
