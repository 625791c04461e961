#include "platform/os/service.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <windows.h>

#include "platform/os/log_sink.hpp"
#include "platform/os/logger.hpp"
#include "platform/os/rotating_log_file.hpp"

namespace kestrin::os {

namespace {

// The service-specific exit code of a service that cannot open its log: it stops rather than
// run with nowhere to report.
constexpr int logUnavailableStatus = 3;

// The manager waits this long between updates of a pending state before it gives up.
constexpr DWORD pendingWaitHint = 30000;

// How long a stop waits for the lines logged before it to be written, well inside the wait hint.
constexpr std::chrono::milliseconds stopLogWait{3000};

// Set once in ServiceMain, before main goes on; null when the program runs from a console.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Set by whichever reports the service stopped first: the control handler or an exit.
std::atomic<bool> stopReported{false};
// ServiceMain or a failed dispatcher sets it, and main goes on.
HANDLE attachDecided = nullptr;
// Rises with each report of a pending state, as the manager expects of a long start.
std::atomic<DWORD> checkPoint{0};
std::atomic<void (*)() noexcept> stopAction{nullptr};

void reportStatus(DWORD state, DWORD exitStatus = 0, DWORD waitHint = pendingWaitHint) noexcept {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exitStatus != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitStatus;
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? checkPoint.fetch_add(1) + 1 : 0;
  status.dwWaitHint = pending ? waitHint : 0;
  ::SetServiceStatus(statusHandle, &status);
}

// The listener is closed and the connections reset before the service reports itself
// stopped, so that a start that follows at once can bind the port again; the lines logged
// before the stop are in the log by then.
DWORD WINAPI handleControl(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) {
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (!stopReported.exchange(true)) {
    reportStatus(SERVICE_STOP_PENDING);
    if (auto action = stopAction.load()) action();
    (void)flushLog(stopLogWait);
    reportStatus(SERVICE_STOPPED);
  }
  std::_Exit(0);
}

// The program's own folder, from the path of its .exe; empty when that cannot be read.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The DataFolder value of the service's Parameters key; empty when there is none.
std::wstring configuredDataFolder(const wchar_t* serviceName) {
  const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + serviceName + L"\\Parameters";
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DataFolder", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < 2 * sizeof(wchar_t)) {
    return {};
  }
  std::wstring folder(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DataFolder", RRF_RT_REG_SZ, nullptr, folder.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  folder.resize(size / sizeof(wchar_t));
  while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  return folder;
}

// The log file takes what the console program would write to standard error, every write
// appended whole, so lines of a restarted service follow the earlier ones and none is cut into
// another.
bool logToFolder(const std::wstring& folder) {
  return openServiceLog(folder + L"\\kestrin-daemon.log", RotatingLogFile::defaultLimit);
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  const wchar_t* name = argc > 0 ? argv[0] : L"";
  statusHandle = ::RegisterServiceCtrlHandlerExW(name, handleControl, nullptr);
  if (statusHandle != nullptr) reportStatus(SERVICE_START_PENDING);
  std::wstring folder = configuredDataFolder(name);
  if (folder.empty()) folder = programFolder();
  if (folder.empty() || !logToFolder(folder)) exitProcess(logUnavailableStatus);
  // A folder that cannot be entered shows as the configuration's open failure, in the log.
  ::SetCurrentDirectoryW(folder.c_str());
  ::SetEvent(attachDecided);
  // The dispatcher takes a returned ServiceMain for a service that has ended, so this thread
  // stays until the process ends (by a STOP, a SHUTDOWN or exitProcess).
  for (;;) ::Sleep(INFINITE);
}

// Blocks in the dispatcher for as long as the service runs. From a console the dispatcher
// returns at once with "not started by the service manager".
DWORD WINAPI runDispatcher(void*) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) ::SetEvent(attachDecided);
  return 0;
}

// The service manager starts a service with no standard handles. A process that has a standard
// error was started some other way (from a console, or with its output redirected), and what it
// writes there must stay there; asking the dispatcher would only cost time (under Wine its
// "not started by the service manager" takes over ten seconds).
bool hasStandardError() noexcept {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attachToServiceManager() {
  if (hasStandardError()) return;
  attachDecided = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (attachDecided == nullptr) return;
  // The dispatcher gets a thread of its own so that main's thread goes on to run the daemon.
  HANDLE dispatcher = ::CreateThread(nullptr, 0, runDispatcher, nullptr, 0, nullptr);
  if (dispatcher == nullptr) return;
  ::WaitForSingleObject(attachDecided, INFINITE);
  ::CloseHandle(dispatcher);
}

bool runningAsService() noexcept { return statusHandle != nullptr; }

void reportStartProgress(std::chrono::milliseconds nextReportWithin) noexcept {
  if (statusHandle != nullptr) reportStatus(SERVICE_START_PENDING, 0, static_cast<DWORD>(nextReportWithin.count()));
}

void reportServing() noexcept {
  if (statusHandle != nullptr) reportStatus(SERVICE_RUNNING);
}

void onServiceStop(void (*action)() noexcept) noexcept { stopAction.store(action); }

void exitProcess(int status) noexcept {
  if (statusHandle != nullptr && !stopReported.exchange(true)) {
    reportStatus(SERVICE_STOPPED, static_cast<DWORD>(status));
  }
  std::_Exit(status);
}

}  // namespace kestrin::os
