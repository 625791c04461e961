#!/usr/bin/env bash
# The MSI as a fleet deploys it, under Wine in a fresh prefix of its own (the set-up and the
# recording stand-ins are tests/windows/installer-harness.sh's):
#   - the MSI's tables, read back (a custom action wixl dropped, or placed out of its part of
#     the sequence, fails here);
#   - msiexec /i /qn with a bad PORT, REMOTEIP, FIREWALL or FIREWALLPROFILE refuses to install;
#     a fresh install that fails at its last step (KESTRIN_TEST_FAIL_LAST=1), or at a service
#     setting that does not take, is rolled back and leaves nothing behind;
#   - with PORT and REMOTEIP it installs the service, which answers on that port and starts
#     automatically, under its virtual account, with the config written as plain ASCII, the event
#     source registered, and the ACL, sc and firewall command lines Windows is asked for;
#   - another build of the same version over it replaces it, one product left, serving; a higher
#     version over it keeps an edited config and serves on it; msiexec /x removes the service,
#     the program, the event source and the firewall rule; installed again where an
#     administrator's rule exists, it leaves the rule and the kept config alone;
#   - a PORT another program holds is refused during an upgrade, the old version serving on;
#   - FIREWALL=0 runs no netsh; FIREWALLPROFILE gives the rule's profiles; a package changed with
#     msibuild (for a transform) installs with its values; PORT=40000 and 07777 serve 40000 and
#     7777; an INSTALLFOLDER holding other files is refused, the reason in the log and the event;
#   - last, an install over the installed one that fails puts the config and the rule's port back.
set -euo pipefail
# shellcheck source=tests/windows/installer-harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/installer-harness.sh"

echo "== the MSI's tables ==" >&2
next_msi="$work/kestrin-daemon-$next_version-win64.msi"
bash "$root/packaging/windows/build-msi.sh" "$build/msi" "$next_version" "$next_msi"
(cd "$build/msi" && wixl -E -I . -D "Version=$version" "$root/packaging/windows/kestrin-daemon.wxs") >"$work/source.wxs"
if problems="$(python3 "$root/tests/windows/check-msi-tables.py" "$msi" "$work/source.wxs")"; then
  pass "the tables: every custom action in its part of the transaction, rollbacks before what they undo, the Upgrade range, the entry"
else
  fail "the MSI's tables: $problems"
fi

# A failed installation's exit status: 1603 (ERROR_INSTALL_FAILURE), which Windows gives for
# every failure and Wine for a launch condition; Wine's msiexec gives 1627 (ERROR_FUNCTION_FAILED)
# for a custom action that fails.
installFailed() { [ "$1" = $((1603 % 256)) ] || [ "$1" = $((1627 % 256)) ]; }

echo "== msiexec: values it refuses ==" >&2
# A launch condition not met (REMOTEIP, FIREWALL), or the shared checks (PORT, FIREWALLPROFILE).
for bad in "PORT=http" "PORT=70000" "PORT=65536" "PORT=0" "PORT=+80" "REMOTEIP=10.0.0.1&calc" "REMOTEIP=any,(x)" \
  "FIREWALL=2" "FIREWALLPROFILE=public&calc" "FIREWALLPROFILE=work" "FIREWALLPROFILE=public,public"; do
  status=0
  msiexec /i "$(winPath "$msi")" /qn "$bad" || status=$?
  if installFailed "$status" && ! serviceExists && [ ! -e "$installed" ] && [ ! -s "$calls" ]; then
    pass "$bad: refused, nothing installed, no command run"
  else
    fail "$bad: exit status $status; $(ls "$installed" 2>&1); $(recorded)"
  fi
done

# Nothing of an installation is left: no service, no program folder, no firewall rule, no config.
nothingLeft() {
  if ! serviceExists && [ ! -e "$installed" ] && ! grep -qx "Kestrin daemon" "$rules" 2>/dev/null && [ ! -e "$config" ]; then
    pass "$1: nothing is left (no service, program folder, firewall rule or config)"
  else
    fail "$1: left behind: $(sc query kestrin-daemon) $(find "$installed" "$data" 2>&1); rules: $(cat "$rules" 2>&1)"
  fi
}
# The versions in the list of installed programs, one per product.
installedVersions() {
  timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p' | sort | tr '\n' ' '
}
# The calls but sc's queries, of which the wait for RUNNING makes as many as it needs.
changes() { recorded | grep -v 'sc\.exe  *query kestrin-daemon$' || true; }

echo "== a fresh install that fails is rolled back ==" >&2
# At its last step (the tests' own property), and at a service setting that does not take (sc
# exits 1): each time the rule made, the config written and the service are undone.
for failing in "KESTRIN_TEST_FAIL_LAST=1" "sc.exe sidtype"; do
  port="$(py free-port)"
  extra=()
  if [ "${failing%%=*}" = KESTRIN_TEST_FAIL_LAST ]; then extra=("$failing"); else echo "$failing" >"$failures_file"; fi
  status=0
  msiexec /i "$(winPath "$msi")" /qn PORT="$port" "${extra[@]}" /l*v 'C:\failed-install.log' || status=$?
  rm -f "$failures_file"
  added="$(recorded | grep -c 'netsh.exe" advfirewall firewall add rule' || true)"
  deleted="$(recorded | grep -cx '.*netsh.exe" advfirewall firewall delete rule name="Kestrin daemon"' || true)"
  if installFailed "$status" && [ "$added" = "$deleted" ]; then
    pass "$failing: the install fails; rules added and deleted by the rollback: $added"
  else
    fail "$failing: exit status $status; $(recorded)"
  fi
  nothingLeft "$failing"
  if py refused "$port" 10; then pass "$failing: nothing answers on port $port"
  else fail "$failing: something answers on port $port"; fi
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
  [ "$(tail -n 1 "$data/kestrin-daemon.log")" = "$start_message" ]; then
  pass "the config is port=$port in plain ASCII, the log ends with the start message"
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
if [ "$(changes)" = "$expected_calls" ]; then
  pass "the ACLs, the service's SID, privileges and recovery, and the scoped firewall rule, as asked of Windows"
else
  fail "the installer's commands: $(diff <(echo "$expected_calls") <(changes))"
fi
if recorded | grep -q 'sc\.exe  *query kestrin-daemon$'; then pass "the install waited for the service to run (sc query)"
else fail "no sc query: the wait for RUNNING did not run"; fi

echo "== another build of the same version over it ==" >&2
rebuilt_msi="$work/kestrin-daemon-$version-rebuilt-win64.msi"
bash "$root/packaging/windows/build-msi.sh" "$build/msi" "$version" "$rebuilt_msi"
status=0
msiexec /i "$(winPath "$rebuilt_msi")" /qn || status=$?
rebuilt_code="$(msiinfo export "$rebuilt_msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')"
if [ "$status" = 0 ] && [ "$(installedVersions)" = "$version " ] &&
  regKeyExists "HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\\$rebuilt_code"; then
  pass "the rebuild replaced the first: one product, version $version, the rebuild's $rebuilt_code"
else fail "the same-version rebuild: exit status $status, installed versions: $(installedVersions)"; fi
if [ "$(serviceState)" = 4 ] && reason="$(py answers "$port" "$identification" 30)"; then pass "the rebuild serves on port $port"
else fail "after the rebuild: ${reason:-} $(sc query kestrin-daemon)"; fi

echo "== an upgrade given a port another program holds ==" >&2
# Refused before anything is stopped or written: the installed version serves on.
held="$(py free-port)"
py hold "$held" "$work/held" 120 &
holder=$!
for _ in $(seq 1 50); do [ -e "$work/held" ] && break; sleep 0.1; done
status=0
msiexec /i "$(winPath "$next_msi")" /qn PORT="$held" /l*v 'C:\held-port.log' || status=$?
stopHolder
if installFailed "$status" && [ ! -s "$calls" ] && [ "$(installedVersions)" = "$version " ] && [ "$(serviceState)" = 4 ] &&
  py answers "$port" "$identification" 30 >/dev/null; then
  pass "PORT=$held, held by another program: refused, nothing run, version $version still serving on $port"
else
  fail "the upgrade to a held port: exit status $status, versions $(installedVersions); $(recorded)"
fi
reason="$(tr -d '\0\r' <"$WINEPREFIX/drive_c/held-port.log" | grep -m1 "Port $held is held by another program" || true)"
if [ -n "$reason" ]; then pass "the log gives the reason: $reason"
else fail "the log does not say that port $held is held"; fi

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
products="$(installedVersions)"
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
msiexec /x "$(winPath "$msi")" /qn || fail "the removal exited with $?"

echo "== the firewall options ==" >&2
# Each case: the options, then the netsh calls expected (no rule there before).
netsh_call='"C:\windows\system32\netsh.exe" advfirewall firewall'
# Without PORT the rule is for the shipped port (the package cannot read the kept config).
shipped_port="$(sed -n 's/^port=//p' "$root/config/daemon.properties")"
add_rule="$netsh_call add rule name=\"Kestrin daemon\" dir=in action=allow protocol=TCP localport=$shipped_port remoteip=any"
show_rule="$netsh_call show rule name=\"Kestrin daemon\""
set_profile='C:\windows\system32\netsh.exe advfirewall firewall set rule name="Kestrin daemon" new profile='
firewall_cases=(
  "FIREWALL=0|"
  "FIREWALLPROFILE=public|$show_rule
$add_rule profile=public enable=yes
${set_profile}public"
  "FIREWALLPROFILE=any|$show_rule
$add_rule profile=any enable=yes
${set_profile}any"
)
for case in "${firewall_cases[@]}"; do
  option="${case%%|*}" expected="${case#*|}"
  rm -f "$rules"
  status=0
  msiexec /i "$(winPath "$msi")" /qn "$option" || status=$?
  if [ "$status" = 0 ] && [ "$(changes | grep netsh || true)" = "$expected" ] && py answers "$port" "$identification" 30 >/dev/null; then
    pass "$option: serving, with the $(grep -c . <<<"$expected" || true) netsh calls expected"
  else
    fail "$option: exit status $status; $(diff <(echo "$expected") <(changes | grep netsh))"
  fi
  msiexec /x "$(winPath "$msi")" /qn || fail "$option: the removal exited with $?"
done

echo "== a package changed with msibuild, as docs/windows.md makes one for a transform ==" >&2
port="$(py free-port)"
site_msi="$work/kestrin-daemon-site.msi"
cp "$msi" "$site_msi"
msibuild "$site_msi" \
  -q "INSERT INTO Property (Property, Value) VALUES ('PORT', '$port')" \
  -q "INSERT INTO Property (Property, Value) VALUES ('REMOTEIP', '10.0.0.0/8')" \
  -q "INSERT INTO Property (Property, Value) VALUES ('FIREWALLPROFILE', 'domain')" \
  -s "Kestrin daemon $version" "the Kestrin daemon authors" "x64;1033" "{$(tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid)}"
rm -f "$rules"
status=0
msiexec /i "$(winPath "$site_msi")" /qn || status=$?
if [ "$status" = 0 ] && py answers "$port" "$identification" 30 >/dev/null &&
  changes | grep -q "add rule name=\"Kestrin daemon\" .* localport=$port remoteip=10.0.0.0/8 profile=domain enable=yes"; then
  pass "installed with no command line, it serves on $port, the rule scoped as its Property table says"
else
  fail "the changed package: exit status $status; $(changes | grep netsh)"
fi
msiexec /x "$(winPath "$site_msi")" /qn || fail "the changed package's removal exited with $?"

echo "== PORT in decimal ==" >&2
# The text given, and the port served, written to the config and given to the rule.
for case in "40000|40000" "07777|7777"; do
  text="${case%|*}" decimal="${case#*|}"
  if ! py can-bind "$decimal" >/dev/null; then
    echo "skipped: PORT=$text, as port $decimal is in use on this machine" >&2
    continue
  fi
  rm -f "$rules"
  status=0
  msiexec /i "$(winPath "$msi")" /qn PORT="$text" /l*v 'C:\decimal-port.log' || status=$?
  if [ "$status" = 0 ] && [ "$(tr -d '\r' <"$config")" = "port=$decimal" ] && py answers "$decimal" "$identification" 30 >/dev/null &&
    changes | grep -q "add rule name=\"Kestrin daemon\" .* localport=$decimal " &&
    changes | grep -qx ".*set rule name=\"Kestrin daemon\" new localport=$decimal"; then
    pass "PORT=$text: serving on $decimal, the config and the rule with $decimal"
  else
    fail "PORT=$text: exit status $status, config $(cat "$config" 2>&1); $(changes | grep netsh);" \
      "$(tr -d '\0\r' <"$WINEPREFIX/drive_c/decimal-port.log" | grep -i -E 'error|return value 3|kestrin daemon:' | tail -n 5)"
  fi
  msiexec /x "$(winPath "$msi")" /qn || fail "PORT=$text: the removal exited with $?"
done

echo "== INSTALLFOLDER naming a folder that holds other files ==" >&2
# Refused before anything is changed, the files there untouched, the reason in the log and, on
# Wine's eventlog channel, in the event the check reports.
apps="$WINEPREFIX/drive_c/Apps"
mkdir -p "$apps/tools"
echo "kept" >"$apps/other.txt"
: >"$calls"
status=0
WINEDEBUG=trace+eventlog WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n;netsh.exe=n;sc.exe=n" \
  timeout 180 wine msiexec /i "$(winPath "$msi")" /qn 'INSTALLFOLDER=C:\Apps\' /l*v 'C:\folder.log' \
  </dev/null >/dev/null 2>"$work/folder-events.txt" || status=$?
if installFailed "$status" && [ ! -s "$calls" ] && ! serviceExists && [ "$(cat "$apps/other.txt")" = kept ] &&
  [ "$(cd "$apps" && find . | sort | tr '\n' ' ')" = ". ./other.txt ./tools " ]; then
  pass "INSTALLFOLDER=C:\\Apps\\: refused, nothing run, its files untouched"
else
  fail "INSTALLFOLDER=C:\\Apps\\: exit status $status; $(find "$apps"); $(recorded)"
fi
reason="$(tr -d '\0\r' <"$WINEPREFIX/drive_c/folder.log" | grep -m1 'other.txt' || true)"
if [ -n "$reason" ]; then pass "the log gives the reason: $reason"
else fail "the log does not name other.txt: $(tr -d '\0\r' <"$WINEPREFIX/drive_c/folder.log" | grep -i -m3 'CheckInstallFolder')"; fi
if grep -i 'eventlog' "$work/folder-events.txt" | grep -q 'other.txt'; then pass "the event of the refusal is reported (Wine's eventlog channel)"
else fail "no event naming other.txt on the eventlog channel"; fi

echo "== an install over it that fails puts the config and the rule's port back ==" >&2
# The same package again (Windows Installer's maintenance install: the service is not stopped),
# with another PORT, failing at its last step. Last of all: under Wine 8, once this has failed, a
# later upgrade's removal of the product left its files and service in place (its own removal,
# below, does not).
port="$(py free-port)"
status=0
msiexec /i "$(winPath "$msi")" /qn PORT="$port" || status=$?
if [ "$status" = 0 ] && py answers "$port" "$identification" 30 >/dev/null; then pass "installed again, serving on $port"
else fail "the install before the failing one: exit status $status"; fi
other="$(py free-port)"
status=0
msiexec /i "$(winPath "$msi")" /qn PORT="$other" KESTRIN_TEST_FAIL_LAST=1 || status=$?
if installFailed "$status" && recorded | grep -q "new localport=$other\$" &&
  [ "$(recorded | grep 'netsh' | tail -n 1)" = "\"C:\\windows\\system32\\netsh.exe\" advfirewall firewall set rule name=\"Kestrin daemon\" new localport=$port" ] &&
  [ "$(od -An -c "$config" | tr -s ' ')" = "$(printf 'port=%s\r\n' "$port" | od -An -c | tr -s ' ')" ] &&
  [ ! -e "$config.rollback" ]; then
  pass "PORT=$other failing: the config is port=$port again, the rule's port set back to $port"
else
  fail "the failed install over it: exit status $status; config $(cat "$config" 2>&1); $(recorded | grep netsh)"
fi
sid='S-1-5-80-2635436335-2788936071-3939717292-4286751467-1359963555'
if recorded | grep -qF "\"C:\\ProgramData\\Kestrin daemon\" /grant *$sid:RX"; then
  pass "the rollback gave the data folder's grants back, by the service's SID"
else
  fail "no grant to $sid in the rollback: $(recorded | grep icacls | tail -n 3)"
fi
# Windows rolls the service's restart back too, so it serves the restored config; Wine's rollback
# does not, and where Wine restarted it during the install it serves the failed PORT until its
# next start, which must then read the config put back.
if [ "$(serviceState)" = 4 ] && py answers "$port" "$identification" 20 >/dev/null; then
  pass "still serving on $port"
elif py answers "$other" "$identification" 5 >/dev/null; then
  echo "note: the service serves $other, as Wine started it during the failed install; restarting it" >&2
  sc stop kestrin-daemon >/dev/null
  for _ in $(seq 1 40); do [ "$(serviceState)" = 1 ] && break; sleep 0.25; done
  sc start kestrin-daemon >/dev/null
  if py answers "$port" "$identification" 30 >/dev/null; then pass "restarted, the service serves the config put back, on $port"
  else fail "restarted after the failed install over it: $(sc query kestrin-daemon)"; fi
else
  fail "after the failed install over it, on neither $port nor $other: $(sc query kestrin-daemon)"
fi

msiexec /x "$(winPath "$msi")" /qn || fail "the removal exited with $?"

finish "windows MSI"
