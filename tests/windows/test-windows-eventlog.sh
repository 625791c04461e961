#!/usr/bin/env bash
# What the Windows service reports to the event log, under Wine in a fresh prefix of its own.
# Wine's ReportEventW stores nothing, but with its eventlog debug channel on it prints each
# event's number and text: the start (1), a configuration failure (2) and a listener failure
# (3) are checked there. The message table those numbers name is checked by a unit test that
# renders it from the .exe (tests/unit/os/service_log_windows_test.cpp). Every wait is bounded.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64

cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2
exe="$root/build/windows/kestrin-daemon.exe"

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
wine_boot

app="$wine_work/event log"
mkdir -p "$app/config"
cp "$exe" "$app/"
events="$wine_work/events.log"
port="$(python3 "$root/tests/windows/service_probe.py" free-port)"

# A wineserver ends services.exe, and with it every service, once the last ordinary process of
# the prefix has exited: kept persistent, a service runs between one sc command and the next.
wineserver -p
# The service manager's process is started by whichever program the prefix runs first, and a
# service's debug output goes where that program's went: every program here writes its own to
# the events' file, with the event log's channel on.
export WINEDEBUG=trace+eventlog
w() { timeout 60 wine "$@" 2>>"$events"; }
winpath="$(winepath -w "$app/kestrin-daemon.exe" 2>>"$events")"
w sc create kestrin-events binPath= "\"$winpath\"" >/dev/null

# Starts the service and waits (bounded) until it has stopped again or answers; then stops it.
runService() {
  w sc start kestrin-events >/dev/null || true
  for _ in $(seq 1 60); do
    if w sc query kestrin-events | grep -q STOPPED; then return; fi
    if python3 - "$port" <<'PY' 2>>"$wine_work/probe.log"; then break; fi
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1) as s:
    # A semicolon in the query: its warning goes to the log, and is no event.
    s.sendall(b"GET /?a;b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    sys.exit(0 if s.recv(64).startswith(b"HTTP/1.1 200 OK") else 1)
PY
    sleep 0.5
  done
  w sc stop kestrin-events >/dev/null || true
  for _ in $(seq 1 40); do
    if w sc query kestrin-events | grep -q STOPPED; then return; fi
    sleep 0.25
  done
}

# The event of this number was reported with this text (the line as the log has it).
expectEvent() {
  local id="$1" text="$2" what="$3"
  if grep -A1 "ReportEventW (.*,$id," "$events" | grep -qF "$text"; then
    pass "$what: event $id"
  else
    fail "$what: no event $id with \"$text\" in $(grep -c ReportEventW "$events") reported"
  fi
}

printf 'port=%s\n' "$port" >"$app/config/daemon.properties"
runService
expectEvent 0x40000001 'L"The daemons have started successfully and are protecting the server."' "started"

printf 'port=99999\n' >"$app/config/daemon.properties"
runService
expectEvent 0xc0000003 'listen tcp: address 99999: invalid port"' "listener failure"

rm -f "$app/config/daemon.properties"
runService
expectEvent 0xc0000002 'L"panic: open ./config/daemon.properties: ' "configuration failure"

# A line that is no event (a request's warning) is in the log file only.
if grep -q "URL query contains semicolon" "$app/kestrin-daemon.log" && ! grep -q "semicolon" "$events"; then
  pass "the semicolon warning: logged, not reported"
else
  fail "the semicolon warning: not in the log, or reported as an event"
fi

w sc delete kestrin-events >/dev/null || true
if [ "$failures" -ne 0 ]; then
  echo "event log: $failures check(s) failed; what Wine printed:" >&2
  grep -i eventlog "$events" >&2 || true
  cat "$wine_work/probe.log" >&2 || true
  echo "the service's log:" >&2
  cat "$app/kestrin-daemon.log" >&2 || true
  exit 1
fi
echo "event log: all checks passed" >&2
