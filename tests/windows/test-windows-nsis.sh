#!/usr/bin/env bash
# The NSIS installer as a fleet deploys it, under Wine in a fresh prefix of its own (the set-up
# and the recording stand-ins are tests/windows/installer-harness.sh's): it refuses bad options
# and a /D= folder that holds other files, having changed nothing; with /PORT=, /REMOTEIP= and
# /D= it returns once the service answers on that port, with the config as ASCII, the event
# source, the checked service settings, the scoped rule and a complete installed-programs entry;
# later installs without /D= find that folder, read /PORT= in decimal and give the rule the
# profiles asked for, or no rule; a setting that does not take undoes the install, with an event
# saying why; a port another program holds is refused before the old service is stopped; the
# uninstaller with _?= returns with everything removed.
set -euo pipefail
# shellcheck source=tests/windows/installer-harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/installer-harness.sh"

echo "== the NSIS installer's options ==" >&2
# icacls, netsh and sc are the recording stand-ins; as sc it hands what Wine's sc has (create,
# start, stop, delete, ...) to Wine's own, which creates the service, and answers the rest
# (sidtype, privs, failureflag) itself. A line in $failures_file makes the calls holding it fail.
nsis() {
  : >"$calls"
  COMMAND_DOUBLE_SC=wine WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;netsh.exe=n;sc.exe=n" \
    timeout 400 wine "$@" </dev/null 2>"$work/nsis-stderr"
}
# The reason the installer gave on its standard error.
said() { tr -d '\r' <"$work/nsis-stderr" | grep '^kestrin-daemon setup: ' || true; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\kestrin-daemon'

# Each is refused before anything is changed: no service, no folder, no command run.
while IFS='|' read -r option why; do
  status=0
  nsis "$installer" /S "$option" || status=$?
  if [ "$status" = 1 ] && ! serviceExists && [ ! -e "$installed" ] && [ ! -e "$data" ] && [ ! -s "$calls" ]; then
    pass "$option ($why): exit status 1, nothing changed ($(said))"
  else
    fail "$option ($why): exit status $status; $(ls "$installed" "$data" 2>&1); $(recorded)"
  fi
done <<'EOF'
/PORT=http|a service name
/PORT=70000|above 65535
/PORT=0|zero
/PORT=-80|a sign
/FIREWALL=no|neither 0 nor 1
/FIREWALLPROFILE=work|not a profile
/FIREWALLPROFILE=domain,domain|a profile twice
/FIREWALLPROFILE=any,public|any with others
/FIREWALLPROFILE=domain,|an empty name
EOF

# A folder that holds what no install of ours put there is refused, its files untouched: the
# installer would make everything beneath it its own.
foreign="$WINEPREFIX/drive_c/Tools"
mkdir -p "$foreign/bin"
printf 'kept\n' >"$foreign/bin/tool.cfg"
printf 'kept\n' >"$foreign/kestrin-daemon.exe"
touch -d '2020-01-01 00:00' "$foreign/bin/tool.cfg" "$foreign/kestrin-daemon.exe"
before="$(cd "$foreign" && find . -printf '%p %s %T@\n' | sort)"
status=0
nsis "$installer" /S "/D=C:\Tools" || status=$?
if [ "$status" = 1 ] && said | grep -q 'bin' && ! serviceExists && [ ! -s "$calls" ] &&
  [ "$(cd "$foreign" && find . -printf '%p %s %T@\n' | sort)" = "$before" ]; then
  pass "/D= naming a folder with other files: exit status 1, the files untouched ($(said))"
else
  fail "/D=C:\\Tools: exit status $status; $(said); $(recorded); $(cd "$foreign" && find . -printf '%p %s %T@\n')"
fi
rm -rf "$foreign"

# A setting of the service that does not take undoes a first install: nothing of it is left,
# and the reason is on standard error and in the Application log (Wine's eventlog channel).
undone="$WINEPREFIX/drive_c/KestrinUndone"
status=0
echo ' privs ' >"$failures_file"
WINEDEBUG=trace+eventlog nsis "$installer" /S /PORT="$(py free-port)" "/D=C:\KestrinUndone" || status=$?
rm -f "$failures_file"
if [ "$status" = 1 ] && said | grep -q 'privs kestrin-daemon' && ! serviceExists && [ ! -e "$undone" ] &&
  [ ! -e "$data" ] && ! regKeyExists "$source_key" && ! regKeyExists "$uninstall_key"; then
  pass "a privilege setting that failed: exit status 1, the install undone ($(said))"
else
  fail "the failed setting: exit status $status; $(said); $(ls "$undone" "$data" 2>&1); $(serviceExists && echo service left)"
fi
# (The channel prints the text escaped: its start, which has no quotes or backslashes, is compared.)
if grep -A1 'ReportEventW (.*,0xc0000005,' "$work/nsis-stderr" |
  grep -qF 'L"The installation was undone: '; then
  pass "the failed install's reason was reported as an error event"
else
  fail "no error event with the failure's text: $(grep -A1 ReportEventW "$work/nsis-stderr" | head -4)"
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
# The service's settings, each through sc, whose status the installer checks.
sc_exe='"C:\windows\system32\sc.exe"'
expected_settings="$(
  echo "$sc_exe sidtype kestrin-daemon restricted"
  echo "$sc_exe privs kestrin-daemon SeChangeNotifyPrivilege"
  echo "$sc_exe failure kestrin-daemon reset= 86400 actions= restart/5000/restart/60000/restart/300000"
  echo "$sc_exe failureflag kestrin-daemon 1"
)"
if [ "$(recorded | grep -E 'sc.exe" (sidtype|privs|failure|failureflag) ')" = "$expected_settings" ]; then
  pass "the service's SID type, privileges and recovery were set through sc"
else
  fail "the installer's sc settings: $(recorded | grep 'sc.exe')"
fi
# The installed-programs entry, as the list and a deployment tool read it.
while IFS='|' read -r name value; do
  if [ "$(regValue "$uninstall_key" "$name")" = "$value" ]; then pass "Uninstall key: $name is $value"
  else fail "Uninstall key: $name is '$(regValue "$uninstall_key" "$name")', not '$value'"; fi
done <<EOF
DisplayIcon|C:\\KestrinCustom\\kestrin-daemon.exe
UninstallString|"C:\\KestrinCustom\\Uninstall.exe"
QuietUninstallString|"C:\\KestrinCustom\\Uninstall.exe" /S
URLInfoAbout|$(buildSetting "$build" KESTRIN_HOMEPAGE)
NoModify|0x1
NoRepair|0x1
EOF

# Installs over it, without /D=: the port in decimal, and the rule (removed before each, so that
# it is made again) with the profiles asked for, or none and no netsh at all.
port="$(py free-port)"
while IFS='|' read -r options served profile; do
  rm -f "$rules"
  # A fixed port another test on this machine holds is waited for a while (bounded), then skipped.
  if [ "$served" != "$port" ]; then
    for _ in $(seq 1 90); do why="$(py can-bind "$served")" && break; sleep 1; done
    if [ -n "$why" ]; then
      echo "SKIP: $options: port $served is in use on this machine ($why)" >&2
      continue
    fi
  fi
  status=0
  # shellcheck disable=SC2086 # the options are words
  nsis "$installer" /S $options || status=$?
  if [ "$status" = 0 ] && reason="$(py answers "$served" "$identification" 30)" &&
    [ "$(tr -d '\r' <"$config")" = "port=$served" ]; then
    pass "$options: serves port $served"
  else
    fail "$options: exit status $status, ${reason:-} $(said)"
  fi
  expected="$(
    if [ -n "$profile" ]; then
      echo "$netsh delete rule name=\"Kestrin daemon\" dir=in program=\"C:\KestrinCustom\kestrin-daemon.exe\""
      echo "$netsh show rule name=\"Kestrin daemon\""
      echo "$netsh add rule name=\"Kestrin daemon\" dir=in action=allow protocol=TCP localport=$served remoteip=any profile=$profile enable=yes"
    fi
  )"
  if [ "$(recorded | grep netsh || true)" = "$expected" ]; then pass "$options: the netsh command lines"
  else fail "$options: the netsh calls: $(diff <(echo "$expected") <(recorded | grep netsh))"; fi
done <<EOF
/PORT=07777 /FIREWALLPROFILE=public|7777|public
/PORT=40000 /FIREWALLPROFILE=any|40000|any
/PORT=$port /FIREWALLPROFILE=Public,domain|$port|domain,public
/PORT=$port /FIREWALL=0|$port|
EOF
# The rule again, in the stand-in's record, as the steps below expect one.
printf 'Kestrin daemon\n' >"$rules"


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

echo "== the NSIS installer: upgrades that cannot go ahead ==" >&2
# The installed service serves $port. Each of these must leave it serving there, with its
# config, and exit 1 saying why: a /PORT= another program holds, found before the service is
# stopped; and a firewall rule netsh refuses, which puts the earlier install back.
served="$port"
held="$(py free-port)"
py hold "$held" "$work/held" 120 &
holder=$!
for _ in $(seq 1 50); do [ -e "$work/held" ] && break; sleep 0.1; done
status=0
started=$SECONDS
nsis "$installer" /S /PORT="$held" || status=$?
if [ "$status" = 1 ] && said | grep -q "Port $held is held by another program" && ! recorded | grep -q 'sc.exe" stop' &&
  [ "$(serviceState)" = 4 ] && [ "$(tr -d '\r' <"$config")" = "port=$served" ] &&
  reason="$(py answers "$served" "$identification" 10)"; then
  pass "/PORT=$held, held by another program: exit status 1 after $((SECONDS - started)) s, the old service still serving port $served ($(said))"
else
  fail "/PORT=$held held: exit status $status; $(said); state $(serviceState); $(cat "$config"); ${reason:-}; $(recorded | grep sc.exe)"
fi
stopHolder

new_port="$(py free-port)"
status=0
echo ' set rule ' >"$failures_file"
nsis "$installer" /S /PORT="$new_port" || status=$?
rm -f "$failures_file"
if [ "$status" = 1 ] && said | grep -q 'set rule' && [ "$(tr -d '\r' <"$config")" = "port=$served" ] &&
  [ ! -e "$custom/kestrin-daemon.exe.old" ] && [ ! -e "$data/config/daemon.properties.before" ] &&
  reason="$(py answers "$served" "$identification" 30)"; then
  pass "a refused firewall change: exit status 1, the earlier install put back and serving port $served ($(said))"
else
  fail "the refused firewall change: exit status $status; $(said); $(cat "$config"); ${reason:-}; $(ls "$custom" "$data/config")"
fi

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
