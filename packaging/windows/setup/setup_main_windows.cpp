// kestrin-setup.exe: the installers' checks as a console program, for the NSIS installer
// (nsExec::ExecToStack). One command and one value:
//
//   kestrin-setup.exe port TEXT              stdout: the decimal port; exit 0 | 1 and the reason
//   kestrin-setup.exe firewall-profile TEXT  stdout: netsh's profile= text; exit 0 | 1 and the reason
//   kestrin-setup.exe port-free N            exit 0 if the port can be bound now | 1 and the reason
//   kestrin-setup.exe folder PATH            exit 0 if an installer may use it | 1 and the reason
//   kestrin-setup.exe report-failure TEXT    TEXT as an error event (source "Kestrin daemon"); exit 0
//
// A reason is one line on standard output. Anything else is a usage line and exit 2.
#include <windows.h>

#include <string>
#include <string_view>

#include "packaging/windows/setup/firewall_profile.hpp"
#include "packaging/windows/setup/install_folder.hpp"
#include "packaging/windows/setup/install_port.hpp"
#include "packaging/windows/setup/port_probe.hpp"
#include "packaging/windows/setup/setup_event_windows.hpp"
#include "packaging/windows/setup/wide_text_windows.hpp"

namespace {

using namespace kestrin::setup;

constexpr int accepted = 0;
constexpr int refused = 1;
constexpr int misused = 2;

// One line on standard output: UTF-16 to a console; to a pipe or a file (nsExec reads a pipe)
// in the ANSI code page, as Windows' own console programs write.
void writeLine(std::string_view utf8) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const std::wstring wide = widen(utf8) + L"\r\n";
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(out, &mode)) {
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int answer(bool ok, const std::string& line) {
  if (!line.empty()) writeLine(line);
  return ok ? accepted : refused;
}

int run(std::wstring_view command, std::wstring_view value) {
  if (command == L"port") {
    const PortCheck check = parseInstallPort(narrow(value));
    return answer(check.ok, check.ok ? std::to_string(check.port) : check.reason);
  }
  if (command == L"firewall-profile") {
    const ProfileCheck check = parseFirewallProfile(narrow(value));
    return answer(check.ok, check.ok ? check.netshProfile : check.reason);
  }
  if (command == L"port-free") {
    const PortCheck check = parseInstallPort(narrow(value));
    if (!check.ok) return answer(false, check.reason);
    const PortProbe probe = probePortFree(check.port);
    return answer(probe.free, probe.reason);
  }
  if (command == L"folder") {
    const FolderCheck check = checkInstallFolder(std::filesystem::path(std::wstring(value)));
    return answer(check.ok, check.reason);
  }
  if (command == L"report-failure") {
    reportSetupFailure(value);
    return accepted;
  }
  return -1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int status = argc == 3 ? run(argv[1], argv[2]) : -1;
  if (status >= 0) return status;
  writeLine("usage: kestrin-setup.exe port|firewall-profile|port-free|folder|report-failure VALUE");
  return misused;
}
