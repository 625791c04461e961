#!/usr/bin/env bash
# The Windows program as a service, and its packages, under Wine in a fresh prefix of its own:
#   - registered with sc create (its path quoted, in a folder with a space) and started with sc
#     start, it answers on the port of the config beside the .exe, sc query shows it running;
#     sc stop resets a keep-alive connection a poller holds, and started again at once it answers;
#   - a missing config, and a log that cannot be opened, stop it with the service-specific exit
#     codes 2 and 3; a port held while it starts keeps it start-pending until the port is free;
#     a DataFolder in its Parameters key moves its config and log there;
#   - the ZIP holds the program, its config, README and LICENSE;
#   - the NSIS installer, run silently, installs the program, the service under its virtual
#     account with its path quoted, the config and the log in ProgramData, and asks icacls for
#     the folders' ACLs; the service answers on the shipped port 8080; an install over the
#     earlier layout moves an edited config to ProgramData, a reinstall keeps an edited config;
#     the silent uninstaller leaves no service and no files behind.
# Every wait is bounded; at the end only this prefix's processes are ended (wineserver -k).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 nsis

echo "== windows build and packages ==" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2
build="$root/build/windows"
exe="$build/kestrin-daemon.exe"
(cd "$build" && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null)
version="$(buildSetting "$build" CMAKE_PROJECT_VERSION)"
zip="$build/kestrin-daemon-$version-win64.zip"
installer="$build/kestrin-daemon-$version-win64.exe"
identification="$(buildSetting "$build" KESTRIN_IDENTIFICATION | tr '[:upper:]' '[:lower:]')"

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
prefix="$wine_work"
holder=""
stopHolder() { if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi; }
wine_exit_hook=stopHolder

# Loopback probes, each bounded by its own deadline.
py() { python3 "$root/tests/windows/service_probe.py" "$@"; }

# Wine's sc, bounded; its output has CRLF line ends.
sc() { timeout 60 wine sc "$@" 2>/dev/null | tr -d '\r' || true; }
field() { sed -n "s/^ *$1 *: *\([0-9]*\).*/\1/p"; }
# NAME STATE SECONDS: waits until sc query shows the state (1 STOPPED, 4 RUNNING).
waitState() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    [ "$(sc query "$1" | field STATE)" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}
serviceExists() { timeout 60 wine sc query "$1" >/dev/null 2>&1; }
# NAME SECONDS: ends a service a section is done with, waiting (bounded) for STOPPED. A stop that
# Wine's service manager did not pass on is asked for again every 3 s; stop_reply keeps what sc
# last answered, for the failure message. (The check that one sc stop stops the service is made
# on its own, with a single stop.)
stop_reply=""
stopService() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    stop_reply="$(sc stop "$1" | tr '\n' ' ')"
    waitState "$1" 1 3 && return 0
  done
  return 1
}

echo "== the ZIP ==" >&2
contents="$(python3 -c 'import sys, zipfile; print("\n".join(sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$zip")"
expected="$(printf '%s\n' LICENSE README.md config/daemon.properties kestrin-daemon.exe)"
if [ "$contents" = "$expected" ]; then pass "the ZIP holds $(echo $contents)"; else fail "the ZIP holds: $(echo $contents)"; fi

echo "== a fresh Wine prefix ==" >&2
wine_boot
# A wineserver ends services.exe, and with it every service, once the last ordinary process of
# the prefix has exited; kept persistent, services run between one sc command and the next, as
# on Windows. wineserver -k at the end still ends it.
wineserver -p

echo "== sc create, start, query, stop ==" >&2
# A folder with a space in its name: the path is stored quoted, as the README writes it.
folder="$WINEPREFIX/drive_c/kestrin service"
mkdir -p "$folder/config"
cp "$exe" "$folder/"
log="$folder/kestrin-daemon.log"
port="$(py free-port)"
printf 'port=%s\n' "$port" >"$folder/config/daemon.properties"
sc create kestrin-test binPath= '"C:\kestrin service\kestrin-daemon.exe"' >/dev/null
services='HKLM\System\CurrentControlSet\Services'
# Wine's sc has no qc: the service's settings are read from the registry, where sc qc reads them.
image="$(regValue "$services\\kestrin-test" ImagePath)"
if [ "$image" = '"C:\kestrin service\kestrin-daemon.exe"' ]; then pass "the path is stored in quotes: $image"
else fail "ImagePath: $image"; fi
sc start kestrin-test >/dev/null
if reason="$(py answers "$port" "$identification" 30)"; then
  pass "the service answers the identification string on port $port, from the config beside the .exe"
else
  fail "the service does not answer on port $port: $reason"
fi
query="$(sc query kestrin-test)"
if [ "$(field STATE <<<"$query")" = 4 ]; then pass "sc query shows RUNNING"; else fail "sc query: $query"; fi
if [ "$(cat "$log")" = "The daemons have started successfully and are protecting the server." ]; then
  pass "kestrin-daemon.log holds the start message"
else
  fail "kestrin-daemon.log: $(cat "$log" 2>&1)"
fi

# A poller holds a keep-alive connection across a restart: the stop ends it, and the service
# started again at once binds the port and answers.
py keep-alive "$port" "$prefix/held" >"$prefix/held-end" &
keeper=$!
for _ in $(seq 1 100); do [ -e "$prefix/held" ] && break; sleep 0.1; done
stop_reply="$(sc stop kestrin-test | tr '\n' ' ')"
if waitState kestrin-test 1 10 && py refused "$port" 10; then
  query="$(sc query kestrin-test)"
  if [ "$(field WIN32_EXIT_CODE <<<"$query")" = 0 ] && [ "$(field SERVICE_EXIT_CODE <<<"$query")" = 0 ]; then
    pass "sc stop stops it, exit code 0, and the port is closed"
  else
    fail "stopped with: $query"
  fi
else
  fail "sc stop did not stop it within 10 s: $(sc query kestrin-test); sc stop: $stop_reply"
fi
wait "$keeper" || true
held="$(cat "$prefix/held-end")"
if [ "$held" = reset ]; then pass "the stop reset the held keep-alive connection"
else fail "the held keep-alive connection at the stop: $held"; fi
sc start kestrin-test >/dev/null
if reason="$(py answers "$port" "$identification" 30)" && waitState kestrin-test 4 10; then
  pass "started again at once, it answers on port $port"
else
  fail "after the restart: ${reason:-} $(sc query kestrin-test)"
fi
stopService kestrin-test 15 || fail "the restarted service did not stop: $(sc query kestrin-test); sc stop: $stop_reply"

# EXIT-CODE WHAT: started, the service must stop with the service-specific exit code.
expectStopWith() {
  sc start kestrin-test >/dev/null
  if waitState kestrin-test 1 30; then
    query="$(sc query kestrin-test)"
    # 1066: ERROR_SERVICE_SPECIFIC_ERROR, the code itself is the service's own.
    if [ "$(field WIN32_EXIT_CODE <<<"$query")" = 1066 ] && [ "$(field SERVICE_EXIT_CODE <<<"$query")" = "$1" ]; then
      pass "$2: stopped with service-specific exit code $1"
    else
      fail "$2: stopped with $query"
    fi
  else
    fail "$2: still not stopped after 30 s: $(sc query kestrin-test)"
  fi
}

echo "== a missing config ==" >&2
mv "$folder/config/daemon.properties" "$folder/config/daemon.properties.away"
: >"$log"
expectStopWith 2 "missing config"
if grep -Eq '^panic: open \./config/daemon\.properties: [^[:space:]].*$' "$log" && [ "$(wc -l <"$log")" -eq 1 ]; then
  pass "kestrin-daemon.log: $(cat "$log")"
else
  fail "kestrin-daemon.log after a missing config: $(cat "$log" 2>&1)"
fi
mv "$folder/config/daemon.properties.away" "$folder/config/daemon.properties"

echo "== a log that cannot be opened ==" >&2
rm -f "$log"
mkdir "$log"
expectStopWith 3 "kestrin-daemon.log is a folder"
rmdir "$log"

echo "== a port in use while the service starts ==" >&2
# Held for a few seconds, as a program that is ending or connections in TIME_WAIT hold it: the
# service stays start-pending, tries again, and serves once the port is free.
port="$(py free-port)"
printf 'port=%s\n' "$port" >"$folder/config/daemon.properties"
py hold "$port" "$prefix/held-port" 6 &
holder=$!
for _ in $(seq 1 50); do [ -e "$prefix/held-port" ] && break; sleep 0.1; done
: >"$log"
sc start kestrin-test >/dev/null
# 2: START_PENDING.
if waitState kestrin-test 2 5 && [ "$(sc query kestrin-test | field STATE)" = 2 ]; then
  pass "start-pending while port $port is held"
else
  fail "while port $port is held: $(sc query kestrin-test)"
fi
wait "$holder" || true
holder=""
if reason="$(py answers "$port" "$identification" 30)" && waitState kestrin-test 4 10; then
  pass "once the port is free, the service answers on it"
else
  fail "after the port was freed: ${reason:-} $(sc query kestrin-test)"
fi
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
if [ "$(sed -n 1p "$log")" = "The daemons have started successfully and are protecting the server." ] &&
  sed -n 2p "$log" | grep -Eq "^$stamp listen tcp :$port: bind: [^[:space:]].*; retrying for up to 240s\$" &&
  [ "$(wc -l <"$log")" -eq 2 ]; then
  pass "kestrin-daemon.log: $(sed -n 2p "$log")"
else
  fail "kestrin-daemon.log after a port in use: $(cat "$log" 2>&1)"
fi
stopService kestrin-test 15 || fail "did not stop: $(sc query kestrin-test); sc stop: $stop_reply"

echo "== a data folder in the service's Parameters ==" >&2
data="$WINEPREFIX/drive_c/kestrin data"
mkdir -p "$data/config"
port="$(py free-port)"
printf 'port=%s\n' "$port" >"$data/config/daemon.properties"
: >"$log"
timeout 60 wine reg add "$services\\kestrin-test\\Parameters" /v DataFolder /d 'C:\kestrin data' /f >/dev/null 2>&1
sc start kestrin-test >/dev/null
if reason="$(py answers "$port" "$identification" 30)" &&
  [ "$(cat "$data/kestrin-daemon.log")" = "The daemons have started successfully and are protecting the server." ] &&
  [ ! -s "$log" ]; then
  pass "the config and the log are the data folder's"
else
  fail "with a data folder: ${reason:-} log: $(cat "$data/kestrin-daemon.log" 2>&1); beside the .exe: $(cat "$log")"
fi
stopService kestrin-test 15 || fail "did not stop: $(sc query kestrin-test); sc stop: $stop_reply"
sc delete kestrin-test >/dev/null
if serviceExists kestrin-test; then fail "sc delete left kestrin-test"; fi

echo "== the NSIS installer ==" >&2
shipped_port="$(sed -n 's/^port=//p' "$root/config/daemon.properties")"
installed="$WINEPREFIX/drive_c/Program Files/Kestrin daemon"
datafolder="$WINEPREFIX/drive_c/ProgramData/Kestrin daemon"
start_message="The daemons have started successfully and are protecting the server."
# Wine's icacls changes nothing and says so: in its place a program that writes down each
# command line it is given (tests/windows/command_double.c), so that the ACLs the installer
# sets can be checked as it asked for them (Windows' own icacls is what carries them out). The
# same program stands in for sc, which hands what Wine's sc has to it and answers the settings
# Wine's lacks (sidtype, privs, failureflag), whose status the installer checks.
icacls_calls="$WINEPREFIX/drive_c/command-calls.txt"
system32="$WINEPREFIX/drive_c/windows/system32"
x86_64-w64-mingw32-gcc-posix -O2 -o "$system32/icacls.exe" "$root/tests/windows/command_double.c"
cp "$system32/sc.exe" "$system32/wine-sc.exe"
cp "$system32/icacls.exe" "$system32/sc.exe"
install() {
  COMMAND_DOUBLE_SC=wine WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;sc.exe=n" timeout 120 wine "$installer" /S
}
# The calls the installer makes, with $SYSDIR, $INSTDIR and the data folder as Wine has them.
expected_icacls="$(
  icacls='"C:\windows\system32\icacls.exe"' program='"C:\Program Files\Kestrin daemon"'
  data='"C:\ProgramData\Kestrin daemon"' account='NT SERVICE\kestrin-daemon'
  admins='*S-1-5-32-544' system='*S-1-5-18' users='*S-1-5-32-545'
  for folder in "$program" "$data"; do
    echo "$icacls $folder /setowner $admins /T /C /Q"
    echo "$icacls $folder /reset /T /C /Q"
    if [ "$folder" = "$program" ]; then
      echo "$icacls $folder /inheritance:r /grant:r $admins:(OI)(CI)F $system:(OI)(CI)F $users:(OI)(CI)RX /C /Q"
    else
      echo "$icacls $folder /inheritance:r /grant:r $admins:(OI)(CI)F $system:(OI)(CI)F /C /Q"
    fi
  done
  echo "$icacls $program /grant \"$account:(OI)(CI)RX\" /C /Q"
  echo "$icacls $data /grant \"$account:RX\" \"$account:(WD)\" \"$account:(OI)(IO)(NP)M\" /C /Q"
  echo "$icacls \"C:\\ProgramData\\Kestrin daemon\\config\" /grant \"$account:(OI)(CI)RX\" /C /Q"
)"
# The shipped port is the machine's too: if something holds it, a running service would not
# show that the installed one answers, so the installer checks are skipped with the reason.
if ! busy="$(py can-bind "$shipped_port")"; then
  echo "SKIP: the NSIS installer checks: port $shipped_port is in use on this machine ($busy)" >&2
else
  install || fail "the installer exited with $?"
  # RUNNING is reported only once the listener is open, so the answer below comes from this
  # service, not from another program that took the port since the check above.
  if [ -x "$installed/kestrin-daemon.exe" ] && waitState kestrin-daemon 4 30; then
    pass "the installer put the program in Program Files and started the service"
  else
    fail "after the installer: $(ls "$installed" 2>&1); $(sc query kestrin-daemon)"
  fi
  if reason="$(py answers "$shipped_port" "$identification" 30)"; then
    pass "the installed service answers on the shipped port $shipped_port"
  else
    fail "the installed service does not answer on port $shipped_port: $reason"
  fi
  key="$services\\kestrin-daemon"
  if [ "$(regValue "$key" Start)" = 0x2 ]; then pass "the service starts automatically"
  else fail "start type: '$(regValue "$key" Start)'"; fi
  image="$(regValue "$key" ImagePath)"
  if [ "$image" = '"C:\Program Files\Kestrin daemon\kestrin-daemon.exe"' ]; then pass "BINARY_PATH_NAME is quoted: $image"
  else fail "ImagePath: $image"; fi
  account="$(regValue "$key" ObjectName)"
  if [ "$account" = 'NT SERVICE\kestrin-daemon' ]; then pass "the service's account is $account"
  else fail "the service's account: '$account'"; fi
  if [ "$(regValue "$key\\Parameters" DataFolder)" = 'C:\ProgramData\Kestrin daemon' ]; then pass "Parameters name the data folder"
  else fail "DataFolder: '$(regValue "$key\\Parameters" DataFolder)'"; fi
  if [ "$(cat "$datafolder/config/daemon.properties")" = "$(cat "$root/config/daemon.properties")" ] &&
    [ "$(cat "$datafolder/kestrin-daemon.log")" = "$start_message" ] &&
    [ ! -e "$installed/config" ] && [ ! -e "$installed/kestrin-daemon.log" ]; then
    pass "the config and the log are in ProgramData, none in the program folder"
  else
    fail "the data: $(find "$datafolder" "$installed" 2>&1 | tr '\n' ' ')"
  fi
  if [ "$(tr -d '\r' <"$icacls_calls" | grep icacls.exe)" = "$expected_icacls" ]; then
    pass "the installer set the folders' ACLs (icacls, $(grep -c icacls.exe "$icacls_calls") calls)"
  else
    fail "the installer's icacls calls: $(cat "$icacls_calls")"
  fi

  # An install over the layout of earlier versions, the config and the log in the program
  # folder: the edited port moves to the data folder and is served, the log goes on there.
  stopService kestrin-daemon 15 ||
    fail "the installed service did not stop: $(sc query kestrin-daemon); sc stop: $stop_reply"
  rm -rf "$datafolder"
  mkdir -p "$installed/config"
  port="$(py free-port)"
  printf 'port=%s\n' "$port" >"$installed/config/daemon.properties"
  printf '%s\n' "$start_message" >"$installed/kestrin-daemon.log"
  install || fail "the install over the earlier layout exited with $?"
  if [ "$(cat "$datafolder/config/daemon.properties" 2>&1)" = "port=$port" ] && [ ! -e "$installed/config" ] &&
    [ ! -e "$installed/kestrin-daemon.log" ] && [ "$(sed -n 1p "$datafolder/kestrin-daemon.log")" = "$start_message" ]; then
    pass "the edited daemon.properties of the earlier layout moved to ProgramData"
  else
    fail "after an install over the earlier layout: $(find "$datafolder" "$installed" 2>&1 | tr '\n' ' ')"
  fi
  if waitState kestrin-daemon 4 30 && reason="$(py answers "$port" "$identification" 30)"; then
    pass "the service answers on the port of the earlier layout, $port"
  else
    fail "after the install over the earlier layout: ${reason:-} $(sc query kestrin-daemon)"
  fi

  # A reinstall over an edited config keeps the edit and serves on it.
  port="$(py free-port)"
  printf 'port=%s\n' "$port" >"$datafolder/config/daemon.properties"
  install || fail "the reinstall exited with $?"
  if [ "$(cat "$datafolder/config/daemon.properties")" = "port=$port" ] && [ ! -e "$installed/config" ]; then
    pass "a reinstall keeps the edited daemon.properties"
  else
    fail "daemon.properties after a reinstall: $(find "$datafolder" "$installed" | tr '\n' ' '); $(cat "$datafolder/config/daemon.properties")"
  fi
  if waitState kestrin-daemon 4 30 && reason="$(py answers "$port" "$identification" 30)"; then
    pass "after the reinstall the service answers on the edited port $port"
  else
    fail "after the reinstall: ${reason:-} $(sc query kestrin-daemon)"
  fi

  # The uninstaller hands its work to a copy of itself and returns at once: wait for the end.
  timeout 120 wine "$installed/Uninstall.exe" /S || fail "the uninstaller exited with $?"
  end=$((SECONDS + 60))
  while [ $SECONDS -lt $end ] && { serviceExists kestrin-daemon || [ -e "$installed" ] || [ -e "$datafolder" ]; }; do
    sleep 0.5
  done
  if serviceExists kestrin-daemon; then fail "the uninstaller left the service: $(sc query kestrin-daemon)"
  else pass "the uninstaller removed the service"; fi
  if [ -e "$installed" ] || [ -e "$datafolder" ]; then fail "the uninstaller left files: $(find "$installed" "$datafolder")"
  else pass "the uninstaller removed the program's folder and the data folder"; fi
  if py refused "$port" 10; then pass "nothing answers on port $port any more"
  else fail "something still answers on port $port"; fi
fi

finish "windows service"
