# Sourced by the scripts that run the Windows program under Wine. Sets up a fresh 64-bit prefix
# in a temporary folder of its own ($wine_work; the prefix is $WINEPREFIX inside it): headless,
# no debugger (a crash under it can end with status 0) and no desktop menu entries. At exit
# every process of that prefix is ended (wineserver -k: a daemon or service a failed test left
# behind included) and the folder removed; a script that starts more of its own names a function
# in wine_exit_hook, run first.
wine_work="$(mktemp -d "${TMPDIR:-/tmp}/kestrin-wine.XXXXXX")"
export WINEPREFIX="$wine_work/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine_exit_hook=""
wine_cleanup() {
  if [ -n "$wine_exit_hook" ]; then "$wine_exit_hook" || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_work"
}
trap wine_cleanup EXIT
# A command that ends the script under set -e names itself, so that a CI log shows where.
trap 'echo "stopped at ${BASH_SOURCE[0]}:$LINENO by: $BASH_COMMAND" >&2' ERR

# Creates the prefix and waits until its start-up has settled; bounded.
wine_boot() {
  mkdir -p "$WINEPREFIX"
  if ! timeout 300 wineboot --init >"$wine_work/wineboot.log" 2>&1; then
    cat "$wine_work/wineboot.log" >&2
    echo "wineboot failed" >&2
    exit 1
  fi
  timeout 120 wineserver -w
}

# A value as reg query prints it, after its type. A query that fails is tried twice more (Wine's
# reg can fail while the server is busy starting a service); then the value reads as empty, and
# the caller's check fails with what it read rather than ending the script.
regValue() {
  local out=""
  for _ in 1 2 3; do
    if out="$(timeout 60 wine reg query "$1" /v "$2" </dev/null 2>/dev/null)"; then break; fi
    out=""
    sleep 1
  done
  tr -d '\r' <<<"$out" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
