#pragma once

namespace kestrin::os {

// Raises this process's soft limit on open descriptors to its hard limit, so that many
// connections can be open at once. Failure leaves the limit as it was.
void raiseOpenFilesLimit() noexcept;

}  // namespace kestrin::os
