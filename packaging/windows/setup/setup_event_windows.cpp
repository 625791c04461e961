#include "packaging/windows/setup/setup_event_windows.hpp"

#include <string>
#include <windows.h>

#include "event_messages.h"
#include "platform/os/event_log.hpp"

namespace kestrin::setup {

void reportSetupFailure(std::wstring_view reason) noexcept {
  try {
    const std::wstring text(reason);
    HANDLE source = ::RegisterEventSourceW(nullptr, os::eventSourceName);
    if (source == nullptr) return;
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, KESTRIN_EVENT_SETUP_FAILURE, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
  } catch (...) {
    // No memory for the text: the reason is still on the installer's output.
  }
}

}  // namespace kestrin::setup
