#!/usr/bin/env bash
# The Debian package's life under a real systemd, as PID 1 of a container (systemd-nspawn, with a
# network of its own: port 8080 there is not this machine's) booted from a minimal Debian tree of
# this machine's suite, made for the test by mmdebstrap and cached in /var/cache/kestrin-lifecycle
# by its package list. Of the machine, only that cache and the test's own tools (mmdebstrap,
# systemd-nspawn) change, and nothing of it runs or matters inside: the tree is unpacked into a
# tmpfs, dropped at the end.
#
#   tests/packaging/check-package-lifecycle.sh PACKAGE.deb BUILD-FOLDER
#
# BUILD-FOLDER is the release build the package was made in: the package of the next revision is
# made there (and the folder's settings put back). The package that installed the daemon in
# /usr/bin is built from its commit of this repository, pinned below, and cached.
#
# Install, answer, remove, reinstall (it answers again), an administrator's disable kept by an
# upgrade, purge; a restart and an upgrade to the next revision while ten keep-alive pollers and
# one that connects every 50 ms poll (tests/packaging/lifecycle_pollers.py: the start succeeds first
# time, and the longest gap between two answers to the 50 ms poller is printed); the upgrades
# from 0.1.0 (its scripts are in tests/packaging/scripts-0.1.0) and from the /usr/bin package; a
# start with the port taken, which the install reports and the unit retries; policy-rc.d; and an
# install where systemd does not run. About two minutes with the caches; every wait is bounded.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage="usage: check-package-lifecycle.sh PACKAGE.deb BUILD-FOLDER"
deb="$(realpath "${1:?$usage}")"
build="$(realpath "${2:?$usage}")"
[ -f "$build/CMakeCache.txt" ] || { echo "check-package-lifecycle: $build is not a build folder" >&2; exit 2; }
# The last commit whose package installed the daemon as /usr/bin/kestrin-daemon.
usrbin_commit=ab343568ab34f3ed810108a0effb7f468d077c97
cache=/var/cache/kestrin-lifecycle

"$root/scripts/install-deps.sh" mmdebstrap

leader=""
fail() {
  # What the container saw, for the reader of a failed run.
  if [ -n "$leader" ] && [ -n "${nspawn_pid:-}" ]; then
    [ -f "$work/apt.log" ] && { echo "-- the last apt-get's output:" >&2; cat "$work/apt.log" >&2; }
    echo "-- listening in the container:" >&2
    ct ss -ltnp >&2 || true
    echo "-- the unit's journal:" >&2
    ct journalctl -b -q --no-pager -u kestrin-daemon.service >&2 || true
  fi
  echo "check-package-lifecycle: FAILED: $*" >&2
  exit 1
}
step() { printf '\n-- %s\n' "$*"; }

# --- systemd-nspawn, of the machine's own systemd version ----------------------------------------
# systemd-container must match the installed systemd exactly, and installing a newer one would
# upgrade systemd itself, which must not happen: the package of the installed version is
# installed when the archive still has it, and otherwise the newest one's binary is run out of
# its downloaded package, with the shared library of the same version beside it.
systemd_version="$(dpkg-query -W -f='${Version}' systemd)"
nspawn=(systemd-nspawn)
work="$(mktemp -d /tmp/kestrin-lifecycle.XXXXXX)"
nspawn_pid=""
holder_pid=""
pollers_pid=""
cleanup() {
  set +e
  for pid in $holder_pid $pollers_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$work/fs" && umount "$work/fs"
  rm -rf "$work"
}
trap cleanup EXIT

if ! command -v systemd-nspawn >/dev/null 2>&1 ||
  [ "$(dpkg-query -W -f='${Version}' systemd-container 2>/dev/null)" != "$systemd_version" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -q >&2
  if apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends \
    "systemd-container=$systemd_version" >&2; then
    :
  else
    echo "systemd-container $systemd_version is not in the archive: running the newest one's binary" >&2
    mkdir -p "$work/nspawn"
    (cd "$work/nspawn" && apt-get download -q systemd-container libsystemd-shared >&2)
    for p in "$work"/nspawn/*.deb; do dpkg -x "$p" "$work/nspawn/root"; done
    nspawn=(env "LD_LIBRARY_PATH=$work/nspawn/root/usr/lib/x86_64-linux-gnu/systemd" "$work/nspawn/root/usr/bin/systemd-nspawn")
  fi
fi

# --- the packages ---------------------------------------------------------------------------------
# This one; the next revision of it; 0.1.0 with its own scripts; the one that installed
# /usr/bin/kestrin-daemon.
mkdir -p "$work/debs" "$cache"
cp "$deb" "$work/debs/new.deb"
version="$(dpkg-deb -f "$deb" Version)"
revision="${version##*-}"
[[ "$revision" =~ ^[0-9]+$ ]] || fail "the package's revision ($version) is not a number to raise"
next_version="${version%-*}-$((revision + 1))"

# The next revision, from the package's own build folder: only the packaging's files differ (the
# manual page names the version), so the binary is not rebuilt. The folder's settings are put back.
cached_setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
saved_version="$(cached_setting KESTRIN_VERSION)"
saved_package="$(cached_setting KESTRIN_PACKAGE)"
next_status=0
{ cmake "$build" -DKESTRIN_PACKAGE=DEB "-DKESTRIN_VERSION=$next_version" &&
  cmake --build "$build" -j"$(nproc)" &&
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/next"; } >"$work/next.log" 2>&1 || next_status=$?
cmake "$build" "-DKESTRIN_PACKAGE=$saved_package" "-DKESTRIN_VERSION=$saved_version" >>"$work/next.log" 2>&1 || next_status=1
[ "$next_status" -eq 0 ] || { cat "$work/next.log" >&2; fail "building the package of version $next_version in $build"; }
cp "$work"/next/kestrin-daemon_*.deb "$work/debs/next.deb"
echo "the next revision: $(dpkg-deb -f "$work/debs/next.deb" Package Version | tr '\n' ' ')"

# 0.1.0: this package with 0.1.0's maintainer scripts.
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: 0.1.0/" "$work/repack/DEBIAN/control"
rm -f "$work"/repack/DEBIAN/{preinst,postinst,prerm,postrm}
cp "$root"/tests/packaging/scripts-0.1.0/* "$work/repack/DEBIAN/"
dpkg-deb -b --root-owner-group "$work/repack" "$work/debs/old.deb" >/dev/null

# The /usr/bin package: a release build of its commit's daemon (no tests) with that commit's
# packaging, under its own version, or just below this package's if that is not lower.
git -C "$root" cat-file -e "$usrbin_commit^{commit}" 2>/dev/null ||
  fail "commit $usrbin_commit (the package that installed /usr/bin/kestrin-daemon) is not in $root's history; a shallow clone? (git fetch --unshallow)"
usrbin_version="$(git -C "$root" show "$usrbin_commit:packaging/changelog" | sed -n '1s/^kestrin-daemon (\([^)]*\)).*/\1/p')"
dpkg --compare-versions "$usrbin_version" lt "$version" || usrbin_version="$version~"
usrbin_deb="$cache/usrbin-${usrbin_commit:0:12}-$usrbin_version.deb"
if [ ! -f "$usrbin_deb" ]; then
  echo "building the package of commit ${usrbin_commit:0:12} as $usrbin_version"
  src="$work/usrbin"
  mkdir -p "$src"
  git -C "$root" archive "$usrbin_commit" | tar -x -C "$src"
  { SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct "$usrbin_commit")" &&
    export SOURCE_DATE_EPOCH &&
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr "-DKESTRIN_VERSION=$usrbin_version" &&
    cmake --build "$src/build" -j"$(nproc)" --target kestrin-daemon kestrin_package_files &&
    cpack -G DEB --config "$src/build/CPackConfig.cmake" -B "$src/out"; } >"$work/usrbin.log" 2>&1 ||
    { tail -n 40 "$work/usrbin.log" >&2; fail "building the package of commit $usrbin_commit"; }
  cp "$src"/out/kestrin-daemon_*.deb "$usrbin_deb.tmp"
  mv "$usrbin_deb.tmp" "$usrbin_deb"
fi
cp "$usrbin_deb" "$work/debs/usrbin.deb"
has_usr_bin() { dpkg-deb -c "$1" | grep ' \./usr/bin/kestrin-daemon$' >/dev/null; }
has_usr_bin "$work/debs/usrbin.deb" || fail "$usrbin_deb has no /usr/bin/kestrin-daemon"

# --- the container's tree -------------------------------------------------------------------------
# A minimal tree of this machine's suite from the archive this machine's apt uses: systemd to boot
# (dbus for its services), iproute2 for ss, and what the package depends on, since the container
# has no network to fetch anything. Release files are taken past their Valid-Until date, as an
# archive snapshot's are (their signatures are still checked).
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:?}")"
tree_packages=(systemd dbus iproute2)
IFS=, read -ra depends <<<"$(dpkg-deb -f "$deb" Depends)"
for dep in "${depends[@]}"; do
  dep="${dep%%|*}"; dep="${dep%%(*}"; dep="${dep// /}"
  tree_packages+=("${dep%%:*}")
done
mmdebstrap_options=(--variant=apt "--include=$(IFS=,; echo "${tree_packages[*]}")"
  '--aptopt=Acquire::Check-Valid-Until "false"' "$suite")
tree="$cache/tree-$(printf '%s\n' "${mmdebstrap_options[@]}" | sha256sum | cut -c1-16).tar"
if [ ! -f "$tree" ]; then
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  echo "making the container's tree ($suite: ${tree_packages[*]})"
  rm -f "$cache"/tree-*.tar  # trees of earlier package lists
  mmdebstrap --quiet --format=tar "${mmdebstrap_options[@]}" "$tree.tmp" "${sources[@]}" >&2 ||
    fail "mmdebstrap could not make the container's tree"
  mv "$tree.tmp" "$tree"
fi
echo "the container's tree: $tree"

# --- the container --------------------------------------------------------------------------------
mkdir -p "$work/fs"
mount -t tmpfs -o size=2g,mode=0755 kestrin-lifecycle "$work/fs"
ct_root="$work/fs/root"
mkdir "$ct_root"
tar -x -C "$ct_root" --numeric-owner --xattrs --xattrs-include='*' -f "$tree"
mkdir -p "$ct_root/srv/kestrin-debs"
cp "$work"/debs/*.deb "$ct_root/srv/kestrin-debs/"
# A machine id of its own: the container's journal is then its own.
rm -f "$ct_root/etc/machine-id"
systemd-machine-id-setup --root="$ct_root" >/dev/null 2>&1 || true
ct_systemd_version="$(dpkg-query --admindir="$ct_root/var/lib/dpkg" -W -f='${Version}' systemd)"

boot() {
  "${nspawn[@]}" --quiet -D "$ct_root" --register=no --keep-unit --private-network \
    -M kestrin-lifecycle -b </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  leader=""
  for _ in $(seq 100); do
    leader="$(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null | awk '{print $1}' | head -n1)"
    [ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ] && break
    leader=""
    sleep 0.1
  done
  [ -n "$leader" ] || { cat "$work/console.log" >&2; fail "the container's systemd did not start"; }
  state=""
  for _ in $(seq 180); do  # 90 s at most
    state="$(ct systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running | degraded) break ;; esac
    sleep 0.5
  done
  echo "container booted (systemd $ct_systemd_version as PID 1): $state"
  case "$state" in running | degraded) ;; *) cat "$work/console.log" >&2; fail "the container did not finish booting: $state" ;; esac
}
# A command inside the container, with a plain environment.
ct() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
apt_ct() { ct timeout 120 apt-get "$@" -y -q -o DPkg::Lock::Timeout=60 --no-install-recommends; }
# A command of this machine in the container's network only (its port 8080 is the daemon's).
ct_net() { nsenter -t "$leader" -n -- "$@"; }
# Debian's python3 (scripts/install-deps.sh installs it), not a wrapper first on PATH: the pollers
# and the port's holder, started by nsenter itself (not ct_net, a subshell) are ended by their
# process id.
py=/usr/bin/python3

unit=kestrin-daemon.service
expected_body="$(printf 'Kestrin daemon' | md5sum | cut -d' ' -f1)"
# One connection, no retries: "answers" means at once.
answers() {
  ct_net timeout 10 "$py" - "$expected_body" <<'EOF'
import socket, sys
with socket.create_connection(("127.0.0.1", 8080), timeout=5) as conn:
    conn.sendall(b"GET /lifecycle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer and (chunk := conn.recv(4096)):
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    while length and len(body) < length[0] and (chunk := conn.recv(4096)):
        body += chunk
if not head.startswith(b"HTTP/1.1 200 ") or body != sys.argv[1].encode():
    sys.exit("unexpected answer %r" % answer[:200])
EOF
}
# Waits up to SECONDS for the daemon to answer.
answers_within() {
  for _ in $(seq $(($1 * 5))); do answers 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
# The journal's position now, for started_first_time.
journal_cursor() { ct journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
automatic_restarts() { ct systemctl show -p NRestarts --value "$unit"; }
# Fails unless the unit's starts since CURSOR all succeeded at their first try: none reported in
# OUTPUT (systemctl's or apt-get's) or the unit's journal as failed, no restart by systemd after a
# failure (RESTARTS before), and the unit active.
started_first_time() {  # started_first_time WHAT OUTPUT CURSOR RESTARTS
  if grep -F 'failed to start' "$2" >&2; then fail "$1 reported a failed start"; fi
  ct journalctl -q -o cat --after-cursor="$3" -u "$unit" >"$work/since.log"
  if grep -E 'Failed to start|Failed with result|bind:' "$work/since.log" >&2; then
    fail "$1: the unit's journal shows a failed start"
  fi
  [ "$(automatic_restarts)" = "$4" ] || { cat "$work/since.log" >&2; fail "$1: systemd had to start the unit again"; }
  [ "$(ct systemctl is-active "$unit")" = active ] || fail "$1: the unit is not active"
}
# Runs COMMAND (here, for shell functions) while the pollers poll, from a second before to a
# second and a half after; the daemon must be replaced by one that started at its first try.
polled() {  # polled WHAT COMMAND...
  local what="$1" cursor restarts main_pid status=0 pollers_status=0
  shift
  cursor="$(journal_cursor)"
  restarts="$(automatic_restarts)"
  main_pid="$(ct systemctl show -p MainPID --value "$unit")"
  nsenter -t "$leader" -n -- "$py" "$root/tests/packaging/lifecycle_pollers.py" 8080 "$expected_body" 120 2 >"$work/pollers.log" 2>&1 &
  pollers_pid=$!
  for _ in $(seq 100); do grep -qx ready "$work/pollers.log" && break; sleep 0.1; done
  grep -qx ready "$work/pollers.log" || { cat "$work/pollers.log" >&2; fail "the pollers had no answers before $what"; }
  sleep 1
  "$@" >"$work/event.log" 2>&1 || status=$?
  sleep 1.5
  kill -TERM "$pollers_pid"
  wait "$pollers_pid" || pollers_status=$?
  pollers_pid=""
  [ "$status" -eq 0 ] || { cat "$work/event.log" >&2; fail "$what exited with status $status"; }
  started_first_time "$what" "$work/event.log" "$cursor" "$restarts"
  [ "$(ct systemctl show -p MainPID --value "$unit")" != "$main_pid" ] || fail "$what left the same daemon process running"
  grep -v '^ready$' "$work/pollers.log"
  [ "$pollers_status" -eq 0 ] || fail "$what: the pollers found the faults above"
}
expect_state() {  # expect_state ENABLED ACTIVE
  local enabled active
  enabled="$(ct systemctl is-enabled "$unit" 2>/dev/null || true)"
  active="$(ct systemctl is-active "$unit" 2>/dev/null || true)"
  echo "$unit: $enabled, $active"
  [ "$enabled" = "$1" ] || fail "$unit is $enabled, expected $1"
  [ "$active" = "$2" ] || fail "$unit is $active, expected $2"
}

boot

step "install: enabled, started once listening, answers at once"
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
expect_state enabled active
answers || fail "the installed daemon does not answer at once after the install"
[ "$(ct systemctl show -p Type --value "$unit")" = notify ] || fail "the unit is not Type=notify"
# systemd logs the start only once READY=1 came, after the daemon's start message.
ct journalctl -b -q -o cat -u "$unit" >"$work/journal.log"
message_line="$(grep -n -m1 -xF 'The daemons have started successfully and are protecting the server.' "$work/journal.log" | cut -d: -f1)"
started_line="$(grep -n -m1 '^Started ' "$work/journal.log" | cut -d: -f1)"
cat "$work/journal.log"
[ -n "$message_line" ] && [ -n "$started_line" ] && [ "$message_line" -lt "$started_line" ] ||
  fail "the journal does not show the start message before systemd's 'Started'"

step "systemctl restart, while 10 keep-alive pollers and one every 50 ms poll"
polled "systemctl restart" ct systemctl restart "$unit"

step "remove: stopped, the configuration kept, still enabled for a reinstall"
apt_ct remove kestrin-daemon >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
[ "$(ct systemctl is-active "$unit" 2>/dev/null || true)" != active ] || fail "the daemon still runs after removal"
answers 2>/dev/null && fail "something still answers on 8080 after removal"
ct test -f /etc/kestrin/config/daemon.properties || fail "the removal took the configuration"

step "reinstall: enabled and answering again"
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (again)"; }
expect_state enabled active
answers || fail "the reinstalled daemon does not answer"

step "an upgrade to $next_version, while 10 keep-alive pollers and one every 50 ms poll"
polled "the upgrade to $next_version" apt_ct install /srv/kestrin-debs/next.deb
[ "$(ct dpkg-query -W -f='${Version}' kestrin-daemon)" = "$next_version" ] || fail "the upgrade was not installed"
expect_state enabled active

step "an administrator's disable survives an upgrade"
apt_ct purge kestrin-daemon >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (after the purge)"; }
ct systemctl disable "$unit" >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/next.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (upgrade)"; }
[ "$(ct dpkg-query -W -f='${Version}' kestrin-daemon)" = "$next_version" ] || fail "the upgrade was not installed"
expect_state disabled active
answers || fail "the upgraded daemon does not answer"

step "purge: files, links and deb-systemd-helper's state gone"
apt_ct purge kestrin-daemon >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
for path in /etc/kestrin /etc/systemd/system/multi-user.target.wants/$unit \
  /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$unit; do
  ct test -e "$path" -o -L "$path" && fail "$path is left after the purge"
done
answers 2>/dev/null && fail "something still answers on 8080 after the purge"
echo "nothing left"

step "upgrade from 0.1.0, enabled: stays enabled, restarted"
apt_ct install /srv/kestrin-debs/old.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install 0.1.0"; }
expect_state enabled active
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (upgrade from 0.1.0)"; }
expect_state enabled active
answers || fail "the daemon upgraded from 0.1.0 does not answer"
apt_ct purge kestrin-daemon >/dev/null 2>&1

step "upgrade from 0.1.0, disabled by the administrator: stays disabled"
apt_ct install /srv/kestrin-debs/old.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install 0.1.0"; }
ct systemctl disable --now "$unit" >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (upgrade from 0.1.0)"; }
expect_state disabled inactive

step "0.1.0 removed, then this package installed: enabled and answering"
apt_ct purge kestrin-daemon >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/old.deb >/dev/null 2>&1
apt_ct remove kestrin-daemon >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install after removing 0.1.0"; }
expect_state enabled active
answers || fail "the daemon does not answer"
apt_ct purge kestrin-daemon >/dev/null 2>&1

step "upgrade from the package that installed /usr/bin/kestrin-daemon ($usrbin_version)"
apt_ct install /srv/kestrin-debs/usrbin.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install $usrbin_version"; }
expect_state enabled active
answers || fail "the /usr/bin package's daemon does not answer"
cursor="$(journal_cursor)"
restarts="$(automatic_restarts)"
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (upgrade from $usrbin_version)"; }
started_first_time "the upgrade from $usrbin_version" "$work/apt.log" "$cursor" "$restarts"
expect_state enabled active
answers || fail "the daemon upgraded from $usrbin_version does not answer"
if ! has_usr_bin "$deb"; then
  ct test ! -e /usr/bin/kestrin-daemon || fail "/usr/bin/kestrin-daemon is left after the upgrade"
  echo "/usr/bin/kestrin-daemon is gone"
fi
apt_ct purge kestrin-daemon >/dev/null 2>&1

step "the port taken: the install reports the failed start; the unit serves once the port is free"
# The holder, this machine's python3 in the container's network, ends by itself anyway.
nsenter -t "$leader" -n -- "$py" -c '
import os, socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8080)); s.listen()
print("held", os.getpid(), flush=True)
time.sleep(120)' >"$work/holder.log" 2>&1 &
holder_pid=$!
for _ in $(seq 50); do grep -q held "$work/holder.log" && break; sleep 0.1; done
grep -q held "$work/holder.log" || fail "could not hold port 8080 in the container"
status=0
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || status=$?
cat "$work/apt.log"
grep -q "kestrin-daemon.service failed to start" "$work/apt.log" || fail "apt-get install did not report the failed start"
[ "$status" -eq 0 ] || fail "apt-get install failed ($status): the package should be configured all the same"
[ "$(ct dpkg-query -W -f='${Status}' kestrin-daemon)" = "install ok installed" ] || fail "the package is not configured"
ct journalctl -b -q -o cat -u "$unit" | grep 'bind: Address already in use' >/dev/null || fail "the journal lacks the bind failure"
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null || true; holder_pid=""
answers_within 15 || fail "the unit did not serve within 15 s of the port coming free"
echo "serving once the port came free"
apt_ct purge kestrin-daemon >/dev/null 2>&1

step "policy-rc.d forbids starting: enabled, not started"
printf '#!/bin/sh\nexit 101\n' | ct tee /usr/sbin/policy-rc.d >/dev/null
ct chmod 755 /usr/sbin/policy-rc.d
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install under policy-rc.d"; }
expect_state enabled inactive
ct rm -f /usr/sbin/policy-rc.d
apt_ct purge kestrin-daemon >/dev/null 2>&1

step "power off"
ct systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not power off"
wait "$nspawn_pid" 2>/dev/null || true
nspawn_pid=""

step "without a running systemd (as in a chroot): installed and enabled, nothing started"
"${nspawn[@]}" --quiet -D "$ct_root" --register=no --keep-unit --private-network -M kestrin-lifecycle -- \
  sh -c 'test ! -d /run/systemd/system && dpkg -i /srv/kestrin-debs/new.deb >/dev/null &&
    test -L /etc/systemd/system/multi-user.target.wants/kestrin-daemon.service &&
    dpkg --purge kestrin-daemon >/dev/null &&
    test ! -e /etc/systemd/system/multi-user.target.wants/kestrin-daemon.service' </dev/null ||
  fail "the package does not install, enable and purge without systemd running"
echo "installed, enabled and purged"

printf '\ncheck-package-lifecycle: install, answer, a restart and an upgrade while polled, remove, reinstall, upgrades, purge, a taken port and policy-rc.d all as expected\n'
