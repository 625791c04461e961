#pragma once
// An installer's refusal or failure, in the Application log under the daemon's own source
// "Kestrin daemon" as an error whose text is the reason (event 5 of the daemon's message table).
#include <string_view>

namespace kestrin::setup {

// Best effort: where the source cannot be opened the reason is still on the installer's output
// and in its log.
void reportSetupFailure(std::wstring_view reason) noexcept;

}  // namespace kestrin::setup
