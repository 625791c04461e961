# Sourced by the installer tests (test-windows-msi.sh, test-windows-nsis.sh): builds the Windows
# program and both installers, boots a fresh Wine prefix of the caller's own, puts the recording
# stand-ins (tests/windows/command_double.c) in place of Wine's icacls, netsh and sc, and gives
# the helpers both tests read the installed state with. Wine's icacls and netsh change nothing
# and report success, and its sc lacks sidtype, privs and failureflag, so the command lines are
# checked as written. Every wait is bounded; at the end only this prefix's processes are ended
# (wineserver -k).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 nsis msitools wixl

echo "== windows build and packages ==" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2 --target kestrin-daemon kestrin-setup msi
build="$root/build/windows"
(cd "$build" && cpack -G NSIS >/dev/null)
version="$(buildSetting "$build" CMAKE_PROJECT_VERSION)"
msi="$build/kestrin-daemon-$version-win64.msi"
installer="$build/kestrin-daemon-$version-win64.exe"
identification="$(buildSetting "$build" KESTRIN_IDENTIFICATION | tr '[:upper:]' '[:lower:]')"

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
work="$wine_work"

py() { python3 "$root/tests/windows/service_probe.py" "$@"; }
holder=""
stopHolder() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  holder=""
}
wine_exit_hook=stopHolder
# A higher version of the same package, for the upgrades.
IFS=. read -r major minor patch <<<"$version"
next_version="$major.$minor.$((patch + 1))"
echo "== a fresh Wine prefix ==" >&2
wine_boot
# Services run between one command and the next, as on Windows (see test-windows-service.sh).
wineserver -p

# The recording stand-ins, loaded in place of Wine's own only where an installer runs.
system32="$WINEPREFIX/drive_c/windows/system32"
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/command_double.exe" "$root/tests/windows/command_double.c"
# Wine's own sc under another name, for the stand-in to hand on to (COMMAND_DOUBLE_SC=wine).
cp "$system32/sc.exe" "$system32/wine-sc.exe"
for program in icacls netsh sc; do cp "$work/command_double.exe" "$system32/$program.exe"; done
calls="$WINEPREFIX/drive_c/command-calls.txt"
rules="$WINEPREFIX/drive_c/firewall-rules.txt"
# A line written here makes every stand-in call whose command line holds it fail.
failures_file="$WINEPREFIX/drive_c/command-failures.txt"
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
regKeyExists() { timeout 60 wine reg query "$1" </dev/null >/dev/null 2>&1; }
services='HKLM\System\CurrentControlSet\Services'
service_key="$services\\kestrin-daemon"
source_key="$services\\EventLog\\Application\\Kestrin daemon"

installed="$WINEPREFIX/drive_c/Program Files/Kestrin daemon"
data="$WINEPREFIX/drive_c/ProgramData/Kestrin daemon"
config="$data/config/daemon.properties"
start_message="The daemons have started successfully and are protecting the server."

