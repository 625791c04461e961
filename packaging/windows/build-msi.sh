#!/usr/bin/env bash
# Builds the Windows Installer package from kestrin-daemon.wxs beside this script:
#   build-msi.sh STAGE VERSION OUTPUT
# STAGE holds kestrin-daemon.exe, kestrin-setup.dll, README.md, LICENSE, kestrin-daemon.ico and
# msi-defines.wxi (Vendor, DefaultPort, ProjectUrl),
# as cmake/windows_msi.cmake stages them; VERSION is the package's (a.b.c). The msi target runs
# it with the project's version; the upgrade test with a higher one.
set -euo pipefail
stage="$1" version="$2" output="$(realpath -m "$3")"
source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/kestrin-daemon.wxs"

# wixl takes the files from the folder it runs in.
(cd "$stage" && wixl -a x64 -I . -D "Version=$version" -o "$output" "$source")

# What wixl has no elements for. Launch conditions beside wixl's own (no downgrade): REMOTEIP
# reaches command lines, so it is held to the characters its values need; FIREWALL is 0 or 1.
# (PORT and FIREWALLPROFILE are checked by kestrin-setup.dll's CheckPort and
# CheckFirewallProfile: a condition's integers end at 32767.) And the properties passed on to
# the part of the installation that runs as SYSTEM where the client is not an administrator (an
# installation assigned by Group Policy, say); KESTRIN_TEST_FAIL_LAST, the tests' own, is not.
rejected=(' ' '&' '|' '<' '>' '^' '%' '(' ')')
remote_condition="NOT ($(printf 'REMOTEIP >< "%s" OR ' "${rejected[@]}" | sed 's/ OR $//'))"
# The custom action types wixl cannot write, for the source's Execute="rollback" and "commit"
# actions: 50 (a program in a property) + 64 (its result ignored) + 1024 (in the script) + 2048
# (as SYSTEM), with 256 for a rollback action and 512 for a commit action.
rollback=$((50 + 64 + 1024 + 2048 + 256)) commit=$((50 + 64 + 1024 + 2048 + 512))
executed() {
  sed -n 's/.*<CustomAction Id="\([A-Za-z]*\)"[^>]* Execute="'"$1"'".*/\1/p' "$source" |
    sed "s/.*/Action = '&'/" | paste -sd '|' | sed 's/|/ OR /g'
}
# The Upgrade row that finds earlier products, written again (Attributes is part of its key):
# 1 (their features carried over) + 512 (the maximum, this version, inclusive), so that another
# build of this version is replaced too.
upgrade_code="$(msiinfo export "$output" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')"
msibuild "$output" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('$remote_condition', 'REMOTEIP must be addresses, ranges or subnets as netsh takes them for remoteip=, without blanks.')" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT FIREWALL OR FIREWALL = \"0\" OR FIREWALL = \"1\"', 'FIREWALL must be 1 (add the firewall rule, the default) or 0 (leave it out).')" \
  -q "UPDATE CustomAction SET Type = $rollback WHERE $(executed rollback)" \
  -q "UPDATE CustomAction SET Type = $commit WHERE $(executed commit)" \
  -q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$version', $((1 + 512)), 'WIX_UPGRADE_DETECTED')" \
  -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;PORT;REMOTEIP;FIREWALL;FIREWALLPROFILE;INSTALLFOLDER' WHERE Property = 'SecureCustomProperties'"
