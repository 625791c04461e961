#!/usr/bin/env bash
# Builds the Windows Installer package from kestrin-daemon.wxs beside this script:
#   build-msi.sh STAGE VERSION OUTPUT
# STAGE holds kestrin-daemon.exe, README.md, LICENSE and msi-defines.wxi (Vendor, DefaultPort),
# as cmake/windows_msi.cmake stages them; VERSION is the package's (a.b.c). The msi target runs
# it with the project's version; the upgrade test with a higher one.
set -euo pipefail
stage="$1" version="$2" output="$(realpath -m "$3")"
source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/kestrin-daemon.wxs"

# wixl takes the files from the folder it runs in.
(cd "$stage" && wixl -a x64 -I . -D "Version=$version" -o "$output" "$source")

# What wixl has no elements for. Launch conditions beside wixl's own (no downgrade): PORT and
# REMOTEIP reach command lines, so each is held to what its values need (an MSI condition
# compares a number only with a number, so a PORT that is not one fails the first). And both
# passed on to the part of the installation that runs as SYSTEM where the client is not an
# administrator (an installation assigned by Group Policy, say).
rejected=(' ' '&' '|' '<' '>' '^' '%' '(' ')')
remote_condition="NOT ($(printf 'REMOTEIP >< "%s" OR ' "${rejected[@]}" | sed 's/ OR $//'))"
msibuild "$output" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT PORT OR (PORT >= 1 AND PORT <= 65535)', 'PORT must be a port number from 1 to 65535.')" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('$remote_condition', 'REMOTEIP must be addresses, ranges or subnets as netsh takes them for remoteip=, without blanks.')" \
  -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;PORT;REMOTEIP' WHERE Property = 'SecureCustomProperties'"
