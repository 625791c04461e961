#!/usr/bin/env bash
# Builds the optimised daemon and starts it in the repository root, on config/daemon.properties.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build --preset release --target kestrin-daemon
cd "$root"
exec "$root/build/release/kestrin-daemon"
