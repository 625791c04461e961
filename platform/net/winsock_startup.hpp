#pragma once

namespace kestrin::net {

// Initialises the Windows socket library once for the process; later calls do nothing.
// Returns 0, or the error code of the failed initialisation. Windows only.
int ensureWinsockStarted() noexcept;

}  // namespace kestrin::net
