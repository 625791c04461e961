#!/usr/bin/env bash
# The Debian package's life under a real systemd, as PID 1 of a container booted over an overlay of
# this machine's own root (systemd-nspawn, with a network of its own: port 8080 there is not this
# machine's). Nothing of the machine changes: the container's writes go to a tmpfs, dropped at the
# end.
#
#   tests/packaging/check-package-lifecycle.sh PACKAGE.deb
#
# Install, answer, remove, reinstall (it answers again), an administrator's disable kept by an
# upgrade, purge; the upgrades from 0.1.0 (its scripts are in tests/packaging/scripts-0.1.0); a
# start with the port taken, which the install reports and the unit retries; policy-rc.d; and an
# install where systemd does not run. About a minute; every wait is bounded.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
deb="$(realpath "${1:?usage: check-package-lifecycle.sh PACKAGE.deb}")"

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
cleanup() {
  set +e
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null; wait "$holder_pid" 2>/dev/null; fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$work/fs/root" && umount "$work/fs/root"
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

# --- the packages: this one, a later revision of it, and 0.1.0 with its own scripts --------------
version="$(dpkg-deb -f "$deb" Version)"
repack() {  # repack OUT VERSION [SCRIPTS-FOLDER]: the package under another version (and scripts)
  local dir="$work/repack"
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $2/" "$dir/DEBIAN/control"
  if [ -n "${3:-}" ]; then
    rm -f "$dir"/DEBIAN/{preinst,postinst,prerm,postrm}
    cp "$3"/* "$dir/DEBIAN/"
  fi
  dpkg-deb -b --root-owner-group "$dir" "$1" >/dev/null
}
mkdir -p "$work/debs"
cp "$deb" "$work/debs/new.deb"
repack "$work/debs/next.deb" "$version+upgrade1"
repack "$work/debs/old.deb" 0.1.0 "$root/tests/packaging/scripts-0.1.0"

# --- the container --------------------------------------------------------------------------------
mkdir -p "$work/fs"
mount -t tmpfs -o size=2g,mode=0755 kestrin-lifecycle "$work/fs"
mkdir -p "$work/fs/upper" "$work/fs/work" "$work/fs/root"
mount -t overlay kestrin-lifecycle -o "lowerdir=/,upperdir=$work/fs/upper,workdir=$work/fs/work" "$work/fs/root"
ct_root="$work/fs/root"
mkdir -p "$ct_root/srv/kestrin-debs"
cp "$work"/debs/*.deb "$ct_root/srv/kestrin-debs/"
# A machine image may forbid starting services (a policy-rc.d that exits 101, as container images
# often have): the container starts with none, and one step puts its own in place.
rm -f "$ct_root/usr/sbin/policy-rc.d"
# A machine id of its own: the container's journal is then its own.
rm -f "$ct_root/etc/machine-id"
systemd-machine-id-setup --root="$ct_root" >/dev/null 2>&1 || true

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
  echo "container booted (systemd $systemd_version as PID 1): $state"
  case "$state" in running | degraded) ;; *) cat "$work/console.log" >&2; fail "the container did not finish booting: $state" ;; esac
}
# A command inside the container, with a plain environment.
ct() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
apt_ct() { ct timeout 120 apt-get "$@" -y -q -o DPkg::Lock::Timeout=60 --no-install-recommends; }

unit=kestrin-daemon.service
expected_body="$(printf 'Kestrin daemon' | md5sum | cut -d' ' -f1)"
# One connection, no retries: "answers" means at once. The client closes first (a keep-alive
# request, the answer read to its length): a connection the daemon closed would leave port 8080
# in TIME_WAIT for a minute, and the daemon sets no address-reuse option, so a restart in that
# minute could not bind it.
answers() {
  ct timeout 10 python3 - "$expected_body" <<'EOF'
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

step "remove: stopped, the configuration kept, still enabled for a reinstall"
apt_ct remove kestrin-daemon >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
[ "$(ct systemctl is-active "$unit" 2>/dev/null || true)" != active ] || fail "the daemon still runs after removal"
answers 2>/dev/null && fail "something still answers on 8080 after removal"
ct test -f /etc/kestrin/config/daemon.properties || fail "the removal took the configuration"

step "reinstall: enabled and answering again"
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (again)"; }
expect_state enabled active
answers || fail "the reinstalled daemon does not answer"

step "an administrator's disable survives an upgrade"
ct systemctl disable "$unit" >/dev/null 2>&1
apt_ct install /srv/kestrin-debs/next.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install (upgrade)"; }
[ "$(ct dpkg-query -W -f='${Version}' kestrin-daemon)" = "$version+upgrade1" ] || fail "the upgrade was not installed"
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

step "the port taken: the install reports the failed start; the unit serves once the port is free"
# The holder prints its process id in the container, where it is ended; it ends by itself anyway.
nsenter -t "$leader" -a -- python3 -c '
import os, socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8080)); s.listen()
print("held", os.getpid(), flush=True)
time.sleep(120)' >"$work/holder.log" 2>&1 &
holder_pid=$!
for _ in $(seq 50); do grep -q held "$work/holder.log" && break; sleep 0.1; done
grep -q held "$work/holder.log" || fail "could not hold port 8080 in the container"
holder_ct_pid="$(awk '/^held/ {print $2}' "$work/holder.log")"
status=0
apt_ct install /srv/kestrin-debs/new.deb >"$work/apt.log" 2>&1 || status=$?
cat "$work/apt.log"
grep -q "kestrin-daemon.service failed to start" "$work/apt.log" || fail "apt-get install did not report the failed start"
[ "$status" -eq 0 ] || fail "apt-get install failed ($status): the package should be configured all the same"
[ "$(ct dpkg-query -W -f='${Status}' kestrin-daemon)" = "install ok installed" ] || fail "the package is not configured"
ct journalctl -b -q -o cat -u "$unit" | grep -q 'bind: Address already in use' || fail "the journal lacks the bind failure"
ct kill "$holder_ct_pid"; wait "$holder_pid" 2>/dev/null || true; holder_pid=""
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

printf '\ncheck-package-lifecycle: install, answer, remove, reinstall, upgrades, purge, a taken port and policy-rc.d all as expected\n'
