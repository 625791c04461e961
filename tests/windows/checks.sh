# Sourced by the Windows test scripts: the record of their checks and the one summary line with
# which each ends, and a setting of a build folder's CMake cache.
failures=0
pass() { echo "ok: $*" >&2; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The summary line and the exit status, once the caller's checks have run: finish NAME.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: every check passed" >&2
}

# A value of a build folder's CMake cache, as "NAME:TYPE=value" holds it: buildSetting FOLDER NAME.
buildSetting() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
