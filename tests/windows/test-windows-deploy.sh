#!/usr/bin/env bash
# The installers as a fleet deploys them, under Wine in a fresh prefix of its own:
#   - the MSI's tables, read back (a custom action wixl dropped, or placed out of its part of
#     the sequence, fails here);
#   - msiexec /i /qn with a bad PORT or REMOTEIP refuses to install; with PORT and REMOTEIP it
#     installs the service, which answers on that port and starts automatically, under its
#     virtual account, with the config written as plain ASCII, the event source registered, and
#     the ACL, sc and firewall command lines Windows is asked for;
#   - a higher version over it keeps an edited config and serves on it; msiexec /x removes the
#     service, the program, the event source and the firewall rule; installed again where an
#     administrator's rule exists, it leaves the rule and the kept config alone;
#   - the NSIS installer refuses a bad /PORT=; with /PORT=, /REMOTEIP= and /D= it returns once
#     the service answers on that port, with the config as ASCII, the event source and the
#     scoped rule; a later install without /D= finds that folder and moves only the rule's port;
#     a port another program holds makes it exit 1 saying so; the uninstaller with _?= returns
#     with everything removed.
# Wine's icacls and netsh change nothing and report success, and its sc lacks sidtype, privs
# and failureflag: a recording stand-in (tests/windows/command_double.c) takes their place for
# the installers, so the command lines are checked as written. Every wait is bounded; at the end
# only this prefix's processes are ended (wineserver -k).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 nsis msitools wixl

echo "== windows build and packages ==" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2 --target kestrin-daemon msi
build="$root/build/windows"
(cd "$build" && cpack -G NSIS >/dev/null)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
msi="$build/kestrin-daemon-$version-win64.msi"
installer="$build/kestrin-daemon-$version-win64.exe"
identification="$(sed -n 's/^KESTRIN_IDENTIFICATION:STRING=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')"

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
work="$wine_work"

failures=0
pass() { echo "ok: $*" >&2; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
py() { python3 "$root/tests/windows/service_probe.py" "$@"; }
holder=""
stopHolder() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  holder=""
}
wine_exit_hook=stopHolder

echo "== the MSI's tables ==" >&2
# A higher version of the same package, for the upgrade.
IFS=. read -r major minor patch <<<"$version"
next_version="$major.$minor.$((patch + 1))"
next_msi="$work/kestrin-daemon-$next_version-win64.msi"
bash "$root/packaging/windows/build-msi.sh" "$build/msi" "$next_version" "$next_msi"
(cd "$build/msi" && wixl -E -I . -D "Version=$version" "$root/packaging/windows/kestrin-daemon.wxs") >"$work/source.wxs"
if problems="$(python3 "$root/tests/windows/check-msi-tables.py" "$msi" "$work/source.wxs")"; then
  pass "every custom action of the source is in the package, deferred as SYSTEM, in its part of the sequence"
else
  fail "the MSI's tables: $problems"
fi

echo "== a fresh Wine prefix ==" >&2
wine_boot
# Services run between one command and the next, as on Windows (see test-windows-service.sh).
wineserver -p

# The recording stand-ins, loaded in place of Wine's own only where an installer runs.
system32="$WINEPREFIX/drive_c/windows/system32"
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/command_double.exe" "$root/tests/windows/command_double.c"
for program in icacls netsh sc; do cp "$work/command_double.exe" "$system32/$program.exe"; done
calls="$WINEPREFIX/drive_c/command-calls.txt"
rules="$WINEPREFIX/drive_c/firewall-rules.txt"
# msiexec's exit status, as Wine's process ends with it (its low byte).
msiexec() {
  : >"$calls"
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;netsh.exe=n;sc.exe=n" timeout 180 wine msiexec "$@" </dev/null >/dev/null 2>&1
}
recorded() { tr -d '\r' <"$calls" | sed 's/ *$//'; }
winPath() { winepath -w "$1" 2>/dev/null; }

sc() { timeout 60 wine sc "$@" </dev/null 2>/dev/null | tr -d '\r' || true; }
serviceState() { sc query kestrin-daemon | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
serviceExists() { timeout 60 wine sc query kestrin-daemon </dev/null >/dev/null 2>&1; }
# Wine's sc has no qc: the settings are read from the registry, where sc qc reads them.
regValue() { timeout 60 wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
regKeyExists() { timeout 60 wine reg query "$1" </dev/null >/dev/null 2>&1; }
services='HKLM\System\CurrentControlSet\Services'
service_key="$services\\kestrin-daemon"
source_key="$services\\EventLog\\Application\\Kestrin daemon"

installed="$WINEPREFIX/drive_c/Program Files/Kestrin daemon"
data="$WINEPREFIX/drive_c/ProgramData/Kestrin daemon"
config="$data/config/daemon.properties"
start_message="The daemons have started successfully and are protecting the server."

echo "== msiexec: values it refuses ==" >&2
# 1603, ERROR_INSTALL_FAILURE: a launch condition is not met.
for bad in "PORT=http" "PORT=70000" "PORT=0" "REMOTEIP=10.0.0.1&calc" "REMOTEIP=any,(x)"; do
  status=0
  msiexec /i "$(winPath "$msi")" /qn "$bad" || status=$?
  if [ "$status" = $((1603 % 256)) ] && ! serviceExists && [ ! -e "$installed" ] && [ ! -s "$calls" ]; then
    pass "$bad: refused, nothing installed, no command run"
  else
    fail "$bad: exit status $status; $(ls "$installed" 2>&1); $(recorded)"
  fi
done

echo "== msiexec /i /qn PORT= REMOTEIP= ==" >&2
port="$(py free-port)"
status=0
msiexec /i "$(winPath "$msi")" /qn PORT="$port" REMOTEIP=10.0.0.0/8 || status=$?
if [ "$status" = 0 ] && [ "$(serviceState)" = 4 ]; then pass "installed, the service running"
else fail "the install: exit status $status, $(sc query kestrin-daemon)"; fi
if reason="$(py answers "$port" "$identification" 30)"; then pass "the service answers on PORT=$port"
else fail "nothing answers on PORT=$port: $reason"; fi
if [ "$(regValue "$service_key" Start)" = 0x2 ]; then pass "start type: automatic (sc qc's START_TYPE 2)"
else fail "start type: '$(regValue "$service_key" Start)'"; fi
image="$(regValue "$service_key" ImagePath)"
account="$(regValue "$service_key" ObjectName)"
# Wine's msi stores the path without quotes, and its sc cannot change it: the sc config that
# quotes it is among the calls checked below.
if [ "$(tr -d '"' <<<"$image")" = 'C:\Program Files\Kestrin daemon\kestrin-daemon.exe' ] && [ "$account" = 'NT SERVICE\kestrin-daemon' ]; then
  pass "the service runs $image as $account"
else
  fail "the service's path and account: $image, $account"
fi
if [ "$(regValue "$service_key\\Parameters" DataFolder)" = 'C:\ProgramData\Kestrin daemon' ]; then pass "Parameters name the data folder"
else fail "DataFolder: '$(regValue "$service_key\\Parameters" DataFolder)'"; fi
if [ "$(od -An -c "$config" | tr -s ' ')" = "$(printf 'port=%s\r\n' "$port" | od -An -c | tr -s ' ')" ] &&
  [ "$(cat "$data/kestrin-daemon.log")" = "$start_message" ]; then
  pass "the config is port=$port in plain ASCII, the log holds the start message"
else
  fail "the data folder: $(od -c "$config" 2>&1 | head -3); log: $(cat "$data/kestrin-daemon.log" 2>&1)"
fi
if [ "$(regValue "$source_key" EventMessageFile)" = 'C:\Program Files\Kestrin daemon\kestrin-daemon.exe' ] &&
  [ "$(regValue "$source_key" TypesSupported)" = 0x7 ]; then
  pass "the event source Kestrin daemon is registered in the Application log"
else
  fail "the event source: $(timeout 60 wine reg query "$source_key" </dev/null 2>&1 | tr -d '\r')"
fi
# The calls, with System32, the program folder and the data folder as Wine has them.
expected_calls="$(
  sys='C:\windows\system32' win_program='"C:\Program Files\Kestrin daemon\."' win_data='"C:\ProgramData\Kestrin daemon"'
  account='NT SERVICE\kestrin-daemon' admins='*S-1-5-32-544' system='*S-1-5-18' users='*S-1-5-32-545'
  for folder in "$win_program" "$win_data"; do
    echo "$sys\\icacls.exe $folder /setowner $admins /T /C /Q"
    echo "$sys\\icacls.exe $folder /reset /T /C /Q"
    if [ "$folder" = "$win_program" ]; then
      echo "$sys\\icacls.exe $folder /inheritance:r /grant:r $admins:(OI)(CI)F $system:(OI)(CI)F $users:(OI)(CI)RX /C /Q"
    else
      echo "$sys\\icacls.exe $folder /inheritance:r /grant:r $admins:(OI)(CI)F $system:(OI)(CI)F /C /Q"
    fi
  done
  echo "$sys\\sc.exe config kestrin-daemon binPath= \"\\\"C:\\Program Files\\Kestrin daemon\\kestrin-daemon.exe\\\"\""
  echo "$sys\\sc.exe sidtype kestrin-daemon restricted"
  echo "$sys\\sc.exe privs kestrin-daemon SeChangeNotifyPrivilege"
  echo "$sys\\sc.exe failure kestrin-daemon reset= 86400 actions= restart/5000/restart/60000/restart/300000"
  echo "$sys\\sc.exe failureflag kestrin-daemon 1"
  echo "$sys\\icacls.exe $win_program /grant \"$account:(OI)(CI)RX\" /C /Q"
  echo "$sys\\icacls.exe $win_data /grant \"$account:RX\" \"$account:(WD)\" \"$account:(OI)(IO)(NP)M\" /C /Q"
  echo "$sys\\icacls.exe \"C:\\ProgramData\\Kestrin daemon\\config\" /grant \"$account:(OI)(CI)RX\" /C /Q"
  echo "\"$sys\\netsh.exe\" advfirewall firewall show rule name=\"Kestrin daemon\""
  echo "\"$sys\\netsh.exe\" advfirewall firewall add rule name=\"Kestrin daemon\" dir=in action=allow protocol=TCP localport=$port remoteip=10.0.0.0/8 profile=domain,private enable=yes"
  echo "$sys\\netsh.exe advfirewall firewall set rule name=\"Kestrin daemon\" new localport=$port"
  echo "$sys\\netsh.exe advfirewall firewall set rule name=\"Kestrin daemon\" new remoteip=10.0.0.0/8"
)"
if [ "$(recorded)" = "$expected_calls" ]; then
  pass "the ACLs, the service's SID, privileges and recovery, and the scoped firewall rule, as asked of Windows"
else
  fail "the installer's commands: $(diff <(echo "$expected_calls") <(recorded))"
fi

echo "== a higher version over it ==" >&2
port="$(py free-port)"
printf 'port=%s\n' "$port" >"$config"
status=0
msiexec /i "$(winPath "$next_msi")" /qn || status=$?
if [ "$status" = 0 ] && [ "$(cat "$config")" = "port=$port" ]; then pass "version $next_version installed, the edited config kept"
else fail "the upgrade: exit status $status, config: $(cat "$config" 2>&1)"; fi
if [ "$(serviceState)" = 4 ] && reason="$(py answers "$port" "$identification" 30)"; then
  pass "the upgraded service answers on the edited port $port"
else
  fail "after the upgrade: ${reason:-} $(sc query kestrin-daemon)"
fi
products="$(timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
  tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p' | sort | tr '\n' ' ')"
if [ "$products" = "$next_version " ]; then pass "one product installed, version $next_version"
else fail "installed versions: $products"; fi

echo "== msiexec /x ==" >&2
status=0
msiexec /x "$(winPath "$next_msi")" /qn || status=$?
if [ "$status" = 0 ] && ! serviceExists && [ ! -e "$installed" ]; then pass "the service and the program are removed"
else fail "the removal: exit status $status, $(sc query kestrin-daemon) $(find "$installed" 2>&1)"; fi
if ! regKeyExists "$source_key"; then pass "the event source is removed"
else fail "the event source is left: $(timeout 60 wine reg query "$source_key" </dev/null 2>&1 | tr -d '\r')"; fi
if ! grep -qx "Kestrin daemon" "$rules" && recorded | grep -qx '.*netsh.exe advfirewall firewall delete rule name="Kestrin daemon"'; then
  pass "the firewall rule is deleted"
else
  fail "the firewall rule after the removal: $(cat "$rules"); $(recorded)"
fi
if py refused "$port" 10; then pass "nothing answers on port $port any more"
else fail "something still answers on port $port"; fi
if [ "$(cat "$config")" = "port=$port" ]; then pass "the data folder stays, with the config"
else fail "the data folder after the removal: $(find "$data" 2>&1)"; fi

echo "== installed where an administrator's rule and a config exist ==" >&2
echo "Kestrin daemon" >"$rules"
status=0
msiexec /i "$(winPath "$msi")" /qn || status=$?
if [ "$status" = 0 ] && ! recorded | grep -q 'firewall add rule\|firewall set rule' && grep -qx "Kestrin daemon" "$rules"; then
  pass "the rule that exists is left as it is"
else
  fail "with a rule already there: exit status $status; $(recorded | grep netsh)"
fi
if [ "$(cat "$config")" = "port=$port" ] && reason="$(py answers "$port" "$identification" 30)"; then
  pass "without PORT, the config there is kept and served"
else
  fail "the kept config: $(cat "$config" 2>&1) ${reason:-}"
fi
msiexec /x "$(winPath "$msi")" /qn || fail "the last removal exited with $?"

echo "== the NSIS installer's options ==" >&2
# sc is Wine's own here: the installer creates the service with it (and ignores the sidtype and
# privs it does not have); icacls and netsh are the recording stand-ins.
nsis() {
  : >"$calls"
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;netsh.exe=n" timeout 400 wine "$@" </dev/null 2>"$work/nsis-stderr"
}
rm -f "$rules"
rm -rf "$data"
status=0
nsis "$installer" /S /PORT=http || status=$?
if [ "$status" = 1 ] && ! serviceExists && [ ! -e "$installed" ] && [ ! -s "$calls" ]; then
  pass "/PORT=http: exit status 1, nothing installed ($(tr -d '\r' <"$work/nsis-stderr"))"
else
  fail "/PORT=http: exit status $status; $(ls "$installed" 2>&1); $(recorded)"
fi

# /D= must come last and holds no blank unquoted, as NSIS reads it; so must _?=.
custom="$WINEPREFIX/drive_c/KestrinCustom"
port="$(py free-port)"
status=0
nsis "$installer" /S /PORT="$port" /REMOTEIP=192.168.0.0/16 "/D=C:\KestrinCustom" || status=$?
if [ "$status" = 0 ] && reason="$(py answers "$port" "$identification" 30)"; then
  pass "/PORT=$port /D=: the installer returned once the service answered on port $port"
else
  fail "/PORT=$port: exit status $status, ${reason:-} $(tr -d '\r' <"$work/nsis-stderr")"
fi
if [ "$(od -An -c "$config" | tr -s ' ')" = "$(printf 'port=%s\r\n' "$port" | od -An -c | tr -s ' ')" ]; then
  pass "/PORT= wrote the config as plain ASCII"
else
  fail "the config after /PORT=: $(od -c "$config" 2>&1 | head -3)"
fi
if [ "$(regValue "$source_key" EventMessageFile)" = 'C:\KestrinCustom\kestrin-daemon.exe' ] &&
  [ "$(regValue "$source_key" TypesSupported)" = 0x7 ]; then
  pass "the NSIS installer registered the event source"
else
  fail "the event source after the NSIS install: $(timeout 60 wine reg query "$source_key" </dev/null 2>&1 | tr -d '\r')"
fi
netsh='"C:\windows\system32\netsh.exe" advfirewall firewall'
expected_rule_calls="$(
  echo "$netsh delete rule name=\"Kestrin daemon\" dir=in program=\"C:\KestrinCustom\kestrin-daemon.exe\""
  echo "$netsh show rule name=\"Kestrin daemon\""
  echo "$netsh add rule name=\"Kestrin daemon\" dir=in action=allow protocol=TCP localport=$port remoteip=192.168.0.0/16 profile=domain,private enable=yes"
)"
if [ "$(recorded | grep netsh)" = "$expected_rule_calls" ]; then pass "the NSIS installer made the scoped firewall rule"
else fail "the NSIS installer's netsh calls: $(diff <(echo "$expected_rule_calls") <(recorded | grep netsh))"; fi

# An upgrade without /D= finds the folder of the last install; /PORT= over an existing rule
# moves the rule's port alone.
port="$(py free-port)"
status=0
nsis "$installer" /S /PORT="$port" || status=$?
if [ "$status" = 0 ] && [ -x "$custom/kestrin-daemon.exe" ] && [ ! -e "$installed" ] &&
  [ "$(tr -d '"' <<<"$(regValue "$service_key" ImagePath)")" = 'C:\KestrinCustom\kestrin-daemon.exe' ] &&
  reason="$(py answers "$port" "$identification" 30)"; then
  pass "the reinstall without /D= went to the /D= folder and answers on port $port"
else
  fail "the reinstall without /D=: exit status $status, ${reason:-} $(ls "$installed" 2>&1) $(regValue "$service_key" ImagePath)"
fi
if [ "$(recorded | grep -c 'add rule')" = 0 ] &&
  recorded | grep -qxF "$netsh set rule name=\"Kestrin daemon\" new localport=$port" &&
  [ ! -e "$custom/kestrin-daemon.exe.old" ]; then
  pass "the existing rule kept, its port moved; the old program gone once the new one ran"
else
  fail "the reinstall's rule calls: $(recorded | grep netsh); $(ls "$custom")"
fi

echo "== the NSIS installer: a port in use ==" >&2
port="$(py free-port)"
py hold "$port" "$work/held" 120 &
holder=$!
for _ in $(seq 1 50); do [ -e "$work/held" ] && break; sleep 0.1; done
status=0
started=$SECONDS
nsis "$installer" /S /PORT="$port" || status=$?
if [ "$status" = 1 ]; then
  pass "/PORT=$port, held by another program: exit status 1 after $((SECONDS - started)) s ($(tr -d '\r' <"$work/nsis-stderr"))"
else
  fail "/PORT=$port held: exit status $status"
fi
stopHolder

echo "== the NSIS uninstaller, waited for with _?= ==" >&2
status=0
nsis "$custom/Uninstall.exe" /S "_?=C:\KestrinCustom" || status=$?
# With _?= it runs in place and returns when done: nothing to wait for.
if [ "$status" = 0 ] && ! serviceExists && ! regKeyExists "$source_key" && [ ! -e "$data" ] &&
  recorded | grep -qxF "$netsh delete rule name=\"Kestrin daemon\""; then
  pass "returned with the service, the event source, the data folder and the rule removed"
else
  fail "after Uninstall.exe /S _?=: exit status $status; $(sc query kestrin-daemon); $(recorded | grep netsh)"
fi
# Run in place, the uninstaller cannot delete itself or its folder.
rm -rf "$custom"

if [ "$failures" -ne 0 ]; then
  echo "windows deployment: $failures check(s) failed" >&2
  exit 1
fi
echo "windows deployment: every check passed" >&2
