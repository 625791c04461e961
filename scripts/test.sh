#!/usr/bin/env bash
# Builds everything and runs every test: the optimised build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the wire tests (the real, multi-threaded
# daemon) under ThreadSanitizer; the tsan test presets select the wire tests. Then the same
# suite, unit and wire tests, against the Asio server (the one that ships on Windows), under
# AddressSanitizer and UndefinedBehaviorSanitizer, and its wire tests under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/install-deps.sh"
for preset in release sanitize tsan asio-sanitize asio-tsan; do
  echo "== $preset ==" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
