#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console program with mingw-w64, checks that it needs no DLL
# beyond the system's own, and runs the unit tests, the wire tests and the load-and-abuse run against it under
# Wine in a fresh prefix of its own. Exits non-zero when any step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

# Only the 64-bit Wine loader is needed for a 64-bit program: no foreign architecture.
# GoogleTest is built from its source package for the Windows unit tests.
"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest

echo "== windows ==" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2
cmake --build --preset windows --parallel 2 --target kestrin_unit_tests
exe="$root/build/windows/kestrin-daemon.exe"

# Everything but the system's DLLs is linked in statically, and of those only KnownDLLs, which
# the loader takes from the system folder alone: a runtime DLL (libstdc++, libgcc, winpthread)
# would be missing on a plain Windows machine, and any other DLL (MSWSOCK among them) would be
# looked for in the program's own folder first, where one could be planted.
headers="$(x86_64-w64-mingw32-objdump -p "$exe")"
imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")"
echo "imports: $(echo $imports)" >&2
[ -n "$imports" ] || { echo "no imports found in $exe" >&2; exit 1; }
bad=0
while read -r dll; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll) ;;
    *) echo "not a KnownDLL of the system: $dll" >&2; bad=1 ;;
  esac
done <<<"$imports"
# The image's hardening: loaded at a random address, high in the address space, with data
# pages that cannot run.
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -Eq "^[[:space:]]+$flag\$" <<<"$headers" || { echo "DllCharacteristics lack $flag" >&2; bad=1; }
done
# Stack canaries: functions that check theirs before returning call __stack_chk_fail.
canaries="$(x86_64-w64-mingw32-objdump -d "$exe" | grep -c 'call.*<__stack_chk_fail>' || true)"
echo "stack-protected call sites: $canaries" >&2
[ "$canaries" -gt 0 ] || { echo "no stack-protector code in $exe" >&2; bad=1; }
# The version resource: product, company, the project's version and the file's own name, as
# UTF-16 strings; the icon. Of the program and of the installers' checks.
version="$(buildSetting "$root/build/windows" CMAKE_PROJECT_VERSION)"
setup="$root/build/windows/packaging/windows/setup"
python3 - "$version" "$root/packaging/windows/kestrin-daemon.ico" \
  "$exe" "$setup/kestrin-setup.exe" "$setup/kestrin-setup.dll" <<'EOF' || bad=1
import os, struct, sys
version, icon = sys.argv[1], open(sys.argv[2], "rb").read()
for path in sys.argv[3:]:
    image, name = open(path, "rb").read(), os.path.basename(path)
    # The icon: each of the .ico file's images is a resource of the file, byte for byte.
    for i in range(struct.unpack_from("<H", icon, 4)[0]):
        size, offset = struct.unpack_from("<II", icon, 6 + 16 * i + 8)
        if icon[offset : offset + size] not in image:
            sys.exit("%s lacks image %d of its icon" % (name, i))
    for key, value in (("ProductName", "Kestrin daemon"), ("CompanyName", "the Kestrin daemon authors"),
                       ("FileVersion", version), ("ProductVersion", version), ("OriginalFilename", name)):
        at = image.find(key.encode("utf-16-le") + b"\0\0")
        # The value follows its key, after the padding to a 4-byte boundary.
        if at < 0 or value.encode("utf-16-le") + b"\0\0" not in image[at : at + 2 * len(key) + 16 + 2 * len(value)]:
            sys.exit("the version resource of %s lacks %s %r" % (name, key, value))
    print("version resource: %s, Kestrin daemon %s, and the icon" % (name, version), file=sys.stderr)
EOF
[ "$bad" -eq 0 ] || exit 1

# shellcheck source=tests/windows/wine-prefix.sh
. "$root/tests/windows/wine-prefix.sh"
wine_boot

# The unit tests on the system they are for: the OS layer, the socket layer and the pieces
# above them, and the installers' checks.
echo "== unit tests under Wine ==" >&2
for layer in text os net http server asio daemon install; do
  echo "-- $layer" >&2
  wine "$root/build/windows/tests/kestrin_${layer}_tests.exe" --gtest_brief=1
done

echo "== wire tests under Wine ==" >&2
export KESTRIN_DAEMON="wine $exe"
cd "$root/tests/wire"
python3 - <<'EOF'
import sys
import unittest

suite = unittest.defaultTestLoader.discover(".", pattern="test_*.py")
result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
skipped = len(result.skipped)
passed = result.testsRun - failed - skipped
print("wine: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
sys.exit(0 if failed == 0 and passed > 0 else 1)
EOF

# Every phase of the load-and-abuse run that a Wine process gets through in a few seconds, at
# the quick counts (about half a minute in all). The descriptor exhaustion is left out: its
# limit would bind the launcher and wineserver rather than the daemon.
echo "== load and abuse under Wine ==" >&2
cd "$root"
python3 tests/load/abuse.py --quick --phases idle,churn,slow,big,malformed,resets
