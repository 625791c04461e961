#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Does nothing when everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ libasio-dev libgtest-dev libgmock-dev libbenchmark-dev python3 tzdata "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=300 --no-install-recommends)
# The package lists' lock is not covered by DPkg::Lock::Timeout: another apt that holds it makes
# update fail at once, so it is tried again for up to five minutes.
for try in $(seq 1 30); do
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q >&2 && break
  [ "$try" -eq 30 ] && exit 1
  sleep 10
done
"${sudo_cmd[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}" >&2
