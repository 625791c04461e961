#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console program with mingw-w64, checks that it needs no DLL
# beyond the system's own, and runs the unit tests, the wire tests and the load-and-abuse run against it under
# Wine in a fresh prefix of its own. Exits non-zero when any step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Only the 64-bit Wine loader is needed for a 64-bit program: no foreign architecture.
# GoogleTest is built from its source package for the Windows unit tests.
"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest

echo "== windows ==" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows --parallel 2
cmake --build --preset windows --parallel 2 --target kestrin_unit_tests
exe="$root/build/windows/kestrin-daemon.exe"

# Everything but the system's DLLs is linked in statically; a runtime DLL (libstdc++, libgcc,
# winpthread) would be missing on a plain Windows machine.
imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
echo "imports: $(echo $imports)" >&2
[ -n "$imports" ] || { echo "no imports found in $exe" >&2; exit 1; }
bad=0
while read -r dll; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | ws2_32.dll | mswsock.dll | \
      advapi32.dll | ntdll.dll | bcrypt.dll | user32.dll | shell32.dll | iphlpapi.dll) ;;
    *) echo "not a system DLL: $dll" >&2; bad=1 ;;
  esac
done <<<"$imports"
[ "$bad" -eq 0 ] || exit 1

# shellcheck source=scripts/wine-prefix.sh
. "$root/scripts/wine-prefix.sh"
wine_boot

# The unit tests on the system they are for: the OS layer, the socket layer and the pieces
# above them.
echo "== unit tests under Wine ==" >&2
wine "$root/build/windows/tests/kestrin_unit_tests.exe" --gtest_brief=1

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
