#!/usr/bin/env bash
# The Linux daemon for arm64, on this x86-64 machine: cross-builds it with the preset linux-arm64
# (Debian's aarch64-linux-gnu cross toolchain, no foreign package architecture), runs its unit
# tests and the wire suite (plain and with systemd's notify socket) under qemu-user through CTest,
# lists what the wire suite skipped there and why, then builds, checks and lints both arm64
# packages (tests/packaging/check-package.sh --arch arm64). Exits non-zero when any step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

# qemu-user, not qemu-user-static: the emulator is named on every command line, so nothing is
# registered with binfmt_misc, which would hand every arm64 program on the machine to it.
# googletest: the sources the unit tests are built from for arm64.
"$root/scripts/install-deps.sh" g++-aarch64-linux-gnu qemu-user googletest

echo "== linux-arm64 ==" >&2
cmake --preset linux-arm64 >/dev/null
cmake --build --preset linux-arm64 --parallel 4
# The JUnit report keeps each test's whole output, where unittest names what it skipped.
report="$root/build/linux-arm64/ctest-report.xml"
status=0
ctest --preset linux-arm64 --test-output-size-passed 1048576 --output-junit "$report" || status=$?

# What the wire suite skipped under emulation, each with its reason (unittest's own words).
python3 - "$report" <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

skipped = {}
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if not case.get("name", "").startswith("wire"):
        continue
    for line in (case.findtext("system-out") or "").splitlines():
        m = re.search(r"^(\S+) \(([\w.]+)\)(?: \[(.*)\])? \.\.\. skipped (.*)$", line.strip())
        if m:
            name = m.group(2) + (" [%s]" % m.group(3) if m.group(3) else "")
            skipped.setdefault(name, (m.group(4), []))[1].append(case.get("name").split(".")[0])
print("wire tests skipped under qemu-user: %d" % len(skipped))
for name, (reason, runs) in sorted(skipped.items()):
    print("  %s (%s): %s" % (name, ", ".join(sorted(set(runs))), reason))
PY
[ "$status" -eq 0 ] || { echo "tests/arm64/run.sh: the tests under qemu-user failed" >&2; exit "$status"; }

echo "== the arm64 packages ==" >&2
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" bash tests/packaging/check-package.sh --arch arm64
