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
