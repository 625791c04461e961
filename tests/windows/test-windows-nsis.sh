#!/usr/bin/env bash
# The NSIS installer as a fleet deploys it, under Wine in a fresh prefix of its own (the set-up
# and the recording stand-ins are tests/windows/installer-harness.sh's): it refuses a bad
# /PORT=; with /PORT=, /REMOTEIP= and /D= it returns once the service answers on that port, with
# the config as ASCII, the event source and the scoped rule; a later install without /D= finds
# that folder and moves only the rule's port; a port another program holds makes it exit 1
# saying so; the uninstaller with _?= returns with everything removed.
set -euo pipefail
# shellcheck source=tests/windows/installer-harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/installer-harness.sh"

echo "== the NSIS installer's options ==" >&2
# sc is Wine's own here: the installer creates the service with it (and ignores the sidtype and
# privs it does not have); icacls and netsh are the recording stand-ins.
nsis() {
  : >"$calls"
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;netsh.exe=n" timeout 400 wine "$@" </dev/null 2>"$work/nsis-stderr"
}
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

finish "windows NSIS installer"
