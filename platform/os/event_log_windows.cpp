#include "platform/os/event_log.hpp"

#include <atomic>
#include <string>
#include <windows.h>

#include "event_messages.h"

namespace kestrin::os {

namespace {

std::atomic<HANDLE> source{nullptr};

struct EventKind {
  WORD type;
  DWORD id;
};

EventKind kindOf(LogEvent event) noexcept {
  switch (event) {
    case LogEvent::Started:
      return {EVENTLOG_INFORMATION_TYPE, KESTRIN_EVENT_STARTED};
    case LogEvent::ConfigurationFailure:
      return {EVENTLOG_ERROR_TYPE, KESTRIN_EVENT_CONFIGURATION_FAILURE};
    case LogEvent::ServingFailure:
      return {EVENTLOG_ERROR_TYPE, KESTRIN_EVENT_SERVING_FAILURE};
    case LogEvent::AcceptShortage:
      return {EVENTLOG_WARNING_TYPE, KESTRIN_EVENT_ACCEPT_SHORTAGE};
    case LogEvent::None:
      break;
  }
  return {0, 0};
}

// The line as UTF-16, its line feed left off; empty where it cannot be converted.
std::wstring eventText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), length);
  return text;
}

}  // namespace

void openEventLog() noexcept {
  if (source.load() != nullptr) return;
  source.store(::RegisterEventSourceW(nullptr, eventSourceName));
}

void reportEvent(LogEvent event, std::string_view line) noexcept {
  HANDLE handle = source.load();
  const EventKind kind = kindOf(event);
  if (handle == nullptr || kind.id == 0) return;
  try {
    const std::wstring text = eventText(line);
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(handle, kind.type, 0, kind.id, nullptr, 1, 0, strings, nullptr);
  } catch (...) {
    // No memory for the text: the line is still in the log file.
  }
}

}  // namespace kestrin::os
