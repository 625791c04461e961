#!/usr/bin/env bash
# Builds the Windows Installer package from kestrin-daemon.wxs beside this script:
#   build-msi.sh STAGE VERSION OUTPUT
# STAGE holds kestrin-daemon.exe, README.md, LICENSE, kestrin-daemon.ico and msi-defines.wxi
# (Vendor, DefaultPort, ProjectUrl),
# as cmake/windows_msi.cmake stages them; VERSION is the package's (a.b.c). The msi target runs
# it with the project's version; the upgrade test with a higher one.
set -euo pipefail
stage="$1" version="$2" output="$(realpath -m "$3")"
source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/kestrin-daemon.wxs"

# wixl takes the files from the folder it runs in.
(cd "$stage" && wixl -a x64 -I . -D "Version=$version" -o "$output" "$source")

# What wixl has no elements for. Launch conditions beside wixl's own (no downgrade): PORT,
# REMOTEIP and FIREWALLPROFILE reach command lines, so each is held to what its values need (an
# MSI condition compares a number only with a number, so a PORT that is not one fails the
# first); FIREWALL is 0 or 1. And those passed on to the part of the installation that runs as
# SYSTEM where the client is not an administrator (an installation assigned by Group Policy,
# say). KESTRIN_TEST_FAIL_LAST, the tests' own, is not among them.
rejected=(' ' '&' '|' '<' '>' '^' '%' '(' ')')
excluding() { echo "NOT ($(printf "$1"' >< "%s" OR ' "${rejected[@]}" | sed 's/ OR $//'))"; }
# The custom action types wixl cannot write: 50 (a program in a property) + 64 (its result
# ignored) + 1024 (in the script) + 2048 (as SYSTEM), with 256 for a rollback action and 512 for
# a commit action.
rollback=$((50 + 64 + 1024 + 2048 + 256)) commit=$((50 + 64 + 1024 + 2048 + 512))
# The Upgrade row that finds earlier products, written again (Attributes is part of its key):
# 1 (their features carried over) + 512 (the maximum, this version, inclusive), so that another
# build of this version is replaced too.
upgrade_code="$(msiinfo export "$output" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')"
msibuild "$output" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT PORT OR (PORT >= 1 AND PORT <= 65535)', 'PORT must be a port number from 1 to 65535.')" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('$(excluding REMOTEIP)', 'REMOTEIP must be addresses, ranges or subnets as netsh takes them for remoteip=, without blanks.')" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('$(excluding FIREWALLPROFILE)', 'FIREWALLPROFILE must be domain, private, public, a comma-separated list of them, or any.')" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT FIREWALL OR FIREWALL = \"0\" OR FIREWALL = \"1\"', 'FIREWALL must be 1 (add the firewall rule, the default) or 0 (leave it out).')" \
  -q "UPDATE CustomAction SET Type = $rollback WHERE Action = 'RestoreDataFolderAcl' OR Action = 'RestoreConfig' OR Action = 'RemoveAddedFirewallRule'" \
  -q "UPDATE CustomAction SET Type = $commit WHERE Action = 'ForgetRollbackState'" \
  -q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$version', $((1 + 512)), 'WIX_UPGRADE_DETECTED')" \
  -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;PORT;REMOTEIP;FIREWALL;FIREWALLPROFILE;INSTALLFOLDER' WHERE Property = 'SecureCustomProperties'"
