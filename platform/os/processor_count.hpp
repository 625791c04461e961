#pragma once

namespace kestrin::os {

// The number of processors this process may run on (its affinity mask), at least 1. A daemon
// pinned to one core gains nothing from a second event loop on that same core.
unsigned usableProcessorCount() noexcept;

}  // namespace kestrin::os
