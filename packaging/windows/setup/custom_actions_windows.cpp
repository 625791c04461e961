// kestrin-setup.dll: the installers' checks as the MSI's custom actions (immediate, from the
// Binary table), each reading a property and refusing it, or setting it to its checked form.
// A refusal is an error message to Windows Installer (the log, or a message box with a user
// interface), an error event under the source "Kestrin daemon", and ERROR_INSTALL_FAILURE.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <string_view>

#include "packaging/windows/setup/configured_port.hpp"
#include "packaging/windows/setup/firewall_profile.hpp"
#include "packaging/windows/setup/install_folder.hpp"
#include "packaging/windows/setup/install_port.hpp"
#include "packaging/windows/setup/port_probe.hpp"
#include "packaging/windows/setup/setup_event_windows.hpp"
#include "packaging/windows/setup/wide_text_windows.hpp"

namespace {

using namespace kestrin::setup;

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD length = 0;
  wchar_t none[1] = {L'\0'};
  if (::MsiGetPropertyW(install, name, none, &length) != ERROR_MORE_DATA) return {};
  std::wstring value(length + 1, L'\0');
  length = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return {};
  value.resize(length);
  return value;
}

// A line in the installation's log (and its progress text where there is a user interface).
void message(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  PMSIHANDLE record = ::MsiCreateRecord(1);
  ::MsiRecordSetStringW(record, 0, L"[1]");
  ::MsiRecordSetStringW(record, 1, text.c_str());
  ::MsiProcessMessage(install, kind, record);
}

UINT refuse(MSIHANDLE install, const std::string& reason) {
  const std::wstring text = widen(reason);
  message(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  reportSetupFailure(text);
  return ERROR_INSTALL_FAILURE;
}

UINT accept(MSIHANDLE install, const wchar_t* name, const std::wstring& value) {
  if (::MsiSetPropertyW(install, name, value.c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
  message(install, INSTALLMESSAGE_INFO, std::wstring(L"Kestrin daemon: ") + name + L" is " + value);
  return ERROR_SUCCESS;
}

}  // namespace

// PORT, when given: refused, or set to its decimal form ("07777" becomes "7777").
extern "C" __declspec(dllexport) UINT __stdcall CheckPort(MSIHANDLE install) {
  const std::wstring text = property(install, L"PORT");
  if (text.empty()) return ERROR_SUCCESS;
  const PortCheck check = parseInstallPort(narrow(text));
  if (!check.ok) return refuse(install, check.reason);
  return accept(install, L"PORT", std::to_wstring(check.port));
}

// FIREWALLPROFILE: refused, or set to the text netsh's profile= takes (the default when empty).
extern "C" __declspec(dllexport) UINT __stdcall CheckFirewallProfile(MSIHANDLE install) {
  const ProfileCheck check = parseFirewallProfile(narrow(property(install, L"FIREWALLPROFILE")));
  if (!check.ok) return refuse(install, check.reason);
  return accept(install, L"FIREWALLPROFILE", widen(check.netshProfile));
}

// INSTALLFOLDER: refused where it holds anything but an earlier install of this program.
extern "C" __declspec(dllexport) UINT __stdcall CheckInstallFolder(MSIHANDLE install) {
  const std::wstring folder = property(install, L"INSTALLFOLDER");
  if (folder.empty()) return ERROR_SUCCESS;
  const FolderCheck check = checkInstallFolder(std::filesystem::path(folder));
  if (!check.ok) return refuse(install, check.reason);
  return ERROR_SUCCESS;
}

// PORT, when given and not the installed configuration's port (which the installed service
// holds, and lets go when it is stopped): refused where another program holds it.
extern "C" __declspec(dllexport) UINT __stdcall CheckPortFree(MSIHANDLE install) {
  const std::wstring text = property(install, L"PORT");
  if (text.empty()) return ERROR_SUCCESS;
  const PortCheck check = parseInstallPort(narrow(text));
  if (!check.ok) return refuse(install, check.reason);
  const std::wstring dataRoot = property(install, L"CommonAppDataFolder");
  if (!dataRoot.empty()) {
    const std::filesystem::path config =
        std::filesystem::path(dataRoot) / L"Kestrin daemon" / L"config" / L"daemon.properties";
    if (configuredPortOfFile(config) == check.port) return ERROR_SUCCESS;
  }
  const PortProbe probe = probePortFree(check.port);
  if (!probe.free) return refuse(install, probe.reason);
  return ERROR_SUCCESS;
}
