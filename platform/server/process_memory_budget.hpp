#pragma once
#include "platform/http/memory_budget.hpp"

namespace kestrin::server {

// The budget every connection of the process shares, sized from the machine's memory. It lives
// until the process ends, so an exchange charging it may keep its thread's spare request state.
http::MemoryBudget& processMemoryBudget();

}  // namespace kestrin::server
