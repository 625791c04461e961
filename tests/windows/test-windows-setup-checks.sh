#!/usr/bin/env bash
# The installers' shared checks as the installers run them, under Wine in a fresh prefix of its
# own: kestrin-setup.exe, each command with its exit status and its one line of output; and
# kestrin-setup.dll by its exports and imports, and run by Wine's msiexec from a small package
# made here that schedules its four custom actions, each with the installation's status and the
# properties or the reason in its log. The checks themselves are unit-tested natively and under
# Wine (tests/unit/install/); this shows the programs around them. Bounded.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 msitools

cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2 --target kestrin-setup kestrin-setup-dll
setup_dir="$root/build/windows/packaging/windows/setup"
exe="$setup_dir/kestrin-setup.exe"
dll="$setup_dir/kestrin-setup.dll"

# Only system DLLs, as for the daemon (the runtime linked in statically); the DLL also imports
# msi.dll, which is loaded already in the Windows Installer process that loads it.
for binary in "$exe" "$dll"; do
  imports="$(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')"
  extra="$(grep -vxE 'kernel32.dll|advapi32.dll|msvcrt.dll|ws2_32.dll|msi.dll' <<<"$imports" || true)"
  if [ -z "$extra" ] && [ -n "$imports" ]; then pass "$(basename "$binary") imports $(echo $imports)"; else fail "$(basename "$binary") imports $(echo $extra)"; fi
done
grep -q 'msi.dll' < <(x86_64-w64-mingw32-objdump -p "$exe") && fail "kestrin-setup.exe imports msi.dll"
# The custom actions by the names the MSI's CustomAction table gives, undecorated.
exports="$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')"
if [ "$exports" = "CheckFirewallProfile CheckInstallFolder CheckPort CheckPortFree " ]; then
  pass "kestrin-setup.dll exports $exports"
else
  fail "kestrin-setup.dll exports \"$exports\""
fi

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
wine_boot
events="$wine_work/events.log"

# Runs the exe and checks its exit status and its one line of output (* in it matches anything).
expect() {
  local want_status="$1" want="$2"
  shift 2
  local got_status=0 got
  got="$(timeout 60 wine "$exe" "$@" 2>>"$wine_work/wine.log" </dev/null)" || got_status=$?
  got="$(tr -d '\r' <<<"$got")"
  local what="kestrin-setup.exe $(printf '[%s] ' "$@")"
  # A pattern: * matches anything, a backslash is a backslash.
  local pattern="${want//\\/\\\\}"
  # shellcheck disable=SC2053
  if [[ "$got" != $pattern ]]; then fail "$what: \"$got\", wanted \"$want\""; return; fi
  if [ "$got_status" -ne "$want_status" ]; then fail "$what: exit $got_status, wanted $want_status"; return; fi
  pass "$what-> $got_status \"$got\""
}

not_a_port='The port "*" is not a number from 1 to 65535: give it in decimal digits only, such as 8080.'
# The port: decimal digits only, leading zeros decimal, 1 to 65535.
while IFS='|' read -r text want_status want; do
  expect "$want_status" "$want" port "$text"
done <<EOF_PORTS
07777|0|7777
40000|0|40000
65535|0|65535
1|0|1
00000000000080|0|80
0|1|$not_a_port
65536|1|$not_a_port
|1|$not_a_port
http|1|$not_a_port
 80|1|$not_a_port
+80|1|$not_a_port
-1|1|$not_a_port
0x50|1|$not_a_port
000000000000000000080|1|$not_a_port
EOF_PORTS

# The firewall profiles: netsh's profile= text, or the reason.
while IFS='|' read -r text want_status want; do
  expect "$want_status" "$want" firewall-profile "$text"
done <<'EOF_PROFILES'
|0|domain,private
public|0|public
any|0|any
private,Domain|0|domain,private
public,private,domain|0|domain,private,public
all|1|The firewall profile "all" names no profile "all": *
domain,domain|1|The firewall profile "domain,domain" names domain twice: *
any,public|1|The firewall profile "any,public" names "any" beside other profiles: *
EOF_PROFILES

# A port another program holds, on every IPv4 address; then the same port let go.
port="$(python3 "$root/tests/windows/service_probe.py" free-port)"
ready="$wine_work/held"
python3 "$root/tests/windows/service_probe.py" hold "$port" "$ready" 20 &
holder=$!
for _ in $(seq 1 50); do [ -e "$ready" ] && break; sleep 0.1; done
expect 1 "Port $port is held by another program (listen tcp :$port: bind: *): stop that program or choose another port." port-free "$port"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
expect 0 "" port-free "$port"
expect 1 "$not_a_port" port-free 0

# The install folder: new, empty, an earlier install's, or refused with the first foreign name.
apps="$wine_work/prefix/drive_c/Apps"
mkdir -p "$apps/empty" "$apps/earlier/config" "$apps/other"
touch "$apps/earlier/kestrin-daemon.exe" "$apps/earlier/Uninstall.exe" "$apps/earlier/config/daemon.properties"
touch "$apps/other/kestrin-daemon.exe" "$apps/other/tool.exe" "$apps/other/b.txt"
expect 0 "" folder 'C:\Apps\new\Kestrin daemon'
expect 0 "" folder 'C:\Apps\empty'
expect 0 "" folder 'C:\Apps\earlier\'
expect 1 'The folder "C:\Apps\other" holds files that are not the Kestrin daemon'"'"'s, such as "b.txt": *' folder 'C:\Apps\other'
expect 1 'The folder "C:\" holds files that are not the Kestrin daemon'"'"'s, such as *' folder 'C:\'
if [ -e "$apps/other/tool.exe" ] && [ -e "$apps/other/b.txt" ]; then pass "the refused folder's files are untouched"; else fail "the refused folder's files changed"; fi

expect 2 "usage: kestrin-setup.exe *" frobnicate x
expect 2 "usage: kestrin-setup.exe *" port

# An error event under the daemon's source, with the text as its one string (event 5): read on
# Wine's eventlog channel, since Wine's ReportEventW stores nothing.
failure_text='The installation was refused: port 0 is not a number from 1 to 65535.'
status=0
WINEDEBUG=trace+eventlog timeout 60 wine "$exe" report-failure "$failure_text" >/dev/null 2>"$events" </dev/null || status=$?
if [ "$status" -eq 0 ] && grep -q 'RegisterEventSourceW.*L"Kestrin daemon"' "$events" &&
   grep -A1 'ReportEventW (.*,0xc0000005,' "$events" | grep -qF "L\"$failure_text\""; then
  pass "report-failure: error event 5 under \"Kestrin daemon\""
else
  fail "report-failure: exit $status, no event 5 with the text; what Wine printed:"
  grep -iE 'eventlog|EventSource|ReportEvent' "$events" >&2 || true
fi

# The DLL as Windows Installer runs it: a package of one file whose immediate custom actions are
# the four checks, in the order the MSI runs them, before anything is written.
package="$wine_work/package"
mkdir -p "$package"
cp "$dll" "$package/"
echo "probe" >"$package/probe.txt"
cat >"$package/probe.wxs" <<'EOF_WXS'
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Kestrin setup checks probe" Language="1033" Version="1.0.0" Manufacturer="test"
           UpgradeCode="6a1f3c1e-2b7d-4b8a-9a55-0d3f6c2b1e11">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="probe.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLFOLDER" Name="Kestrin probe">
          <Component Id="Probe" Guid="3b0e5a4c-7d21-4f0e-8c1e-2a9b7e6d5c41" Win64="yes">
            <File Id="Probe" Source="probe.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Probe"/></Feature>
    <Binary Id="SetupChecks" SourceFile="kestrin-setup.dll"/>
    <CustomAction Id="CheckPort" BinaryKey="SetupChecks" DllEntry="CheckPort" Execute="immediate" Return="check"/>
    <CustomAction Id="CheckFirewallProfile" BinaryKey="SetupChecks" DllEntry="CheckFirewallProfile" Execute="immediate" Return="check"/>
    <CustomAction Id="CheckInstallFolder" BinaryKey="SetupChecks" DllEntry="CheckInstallFolder" Execute="immediate" Return="check"/>
    <CustomAction Id="CheckPortFree" BinaryKey="SetupChecks" DllEntry="CheckPortFree" Execute="immediate" Return="check"/>
    <InstallExecuteSequence>
      <Custom Action="CheckPort" After="CostFinalize">NOT Installed</Custom>
      <Custom Action="CheckFirewallProfile" After="CheckPort">NOT Installed</Custom>
      <Custom Action="CheckInstallFolder" After="CheckFirewallProfile">NOT Installed</Custom>
      <Custom Action="CheckPortFree" After="CheckInstallFolder">NOT Installed</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
EOF_WXS
(cd "$package" && wixl -a x64 -o probe.msi probe.wxs 2>/dev/null)

# Installs the probe with the properties given, then removes it; checks the status (1603 is 67
# under Wine, which passes on its low byte) and that each wanted line is in the log.
expectMsi() {
  local want_status="$1" what="$2" wanted="$3"
  shift 3
  local status=0 line missing=""
  rm -f "$package/log.txt"
  (cd "$package" && timeout 120 wine msiexec /i probe.msi /qn /l*v log.txt "$@" >/dev/null 2>>"$events") || status=$?
  [ "$status" -eq 67 ] && status=1603
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    tr -d '\r' <"$package/log.txt" 2>/dev/null | grep -qF -- "$line" || missing="$missing [$line]"
  done <<<"$wanted"
  (cd "$package" && timeout 120 wine msiexec /x probe.msi /qn >/dev/null 2>&1) || true
  if [ "$status" -ne "$want_status" ]; then fail "msiexec $what: status $status, wanted $want_status"; return; fi
  if [ -n "$missing" ]; then fail "msiexec $what: the log lacks$missing"; return; fi
  pass "msiexec $what: $status"
}

expectMsi 0 "PORT=07777 FIREWALLPROFILE=Public,domain" "Property(S): PORT = 7777
Property(S): FIREWALLPROFILE = domain,public" PORT=07777 FIREWALLPROFILE=Public,domain
expectMsi 0 "with neither" "Property(S): FIREWALLPROFILE = domain,private"
expectMsi 1603 "PORT=http" 'The port "http" is not a number from 1 to 65535: give it in decimal digits only, such as 8080.' PORT=http
expectMsi 1603 "PORT=40000 FIREWALLPROFILE=all" 'The firewall profile "all" names no profile "all": ' PORT=40000 FIREWALLPROFILE=all
mkdir -p "$apps/other"
expectMsi 1603 "INSTALLFOLDER=C:\\Apps\\other\\" 'The folder "C:\Apps\other\" holds files that are not the Kestrin daemon'"'"'s, such as "b.txt": ' 'INSTALLFOLDER=C:\Apps\other\'
if [ -e "$apps/other/tool.exe" ] && [ -e "$apps/other/b.txt" ]; then pass "the refused folder's files are untouched"; else fail "the refused folder's files changed"; fi
# A port another program holds is refused, unless it is the installed configuration's own.
rm -f "$ready"
python3 "$root/tests/windows/service_probe.py" hold "$port" "$ready" 60 &
holder=$!
for _ in $(seq 1 50); do [ -e "$ready" ] && break; sleep 0.1; done
expectMsi 1603 "PORT=$port, held by another program" "Port $port is held by another program (listen tcp :$port: bind: " PORT="$port"
config="$WINEPREFIX/drive_c/ProgramData/Kestrin daemon/config"
mkdir -p "$config"
printf 'port=%s\r\n' "$port" >"$config/daemon.properties"
expectMsi 0 "PORT=$port, the installed configuration's port" "Property(S): PORT = $port" PORT="$port"
rm -rf "$WINEPREFIX/drive_c/ProgramData/Kestrin daemon"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
# A refusal is also an error event, as from the exe.
: >"$events"
WINEDEBUG=trace+eventlog expectMsi 1603 "PORT=0, its event" "" PORT=0
if grep -A1 'ReportEventW (.*,0xc0000005,' "$events" | grep -qF 'The port \"0\" is not a number from 1 to 65535'; then
  pass "msiexec PORT=0: error event 5 with the reason"
else
  fail "msiexec PORT=0: no event 5 with the reason; what Wine printed:"
  grep -iE 'eventlog|EventSource|ReportEvent' "$events" >&2 || true
fi

finish "setup checks"
