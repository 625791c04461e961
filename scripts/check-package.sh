#!/usr/bin/env bash
# Checks that the daemon installs as a service: cmake --install into a staging folder, the systemd
# unit through systemd-analyze, the Debian package's contents and dependencies, and the packaged
# daemon answering from its installed working directory. Exits non-zero on the first failure.
#
# Builds the release preset (or the folder named by KESTRIN_PACKAGE_BUILD_DIR) with the prefix
# /usr, which is the package's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
step() { printf '\n== %s ==\n' "$*"; }

"$root/scripts/install-deps.sh" systemd dpkg-dev

step "build"
if [ -n "${KESTRIN_PACKAGE_BUILD_DIR:-}" ]; then
  build="$KESTRIN_PACKAGE_BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
else
  build="$root/build/release"
  # A build folder made before the install rules existed still holds the prefix /usr/local.
  cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi
cmake --build "$build" --target kestrin-daemon -j2

work="$(mktemp -d)"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the package must hold, and nothing besides (directories aside).
binary=usr/bin/kestrin-daemon
config=etc/kestrin/config/daemon.properties
unit=lib/systemd/system/kestrin-daemon.service
expected_files=(
  "$config"
  "$unit"
  "$binary"
  usr/share/doc/kestrin-daemon/README.md
  usr/share/doc/kestrin-daemon/copyright
)

step "cmake --install into a staging folder"
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build"
for f in "${expected_files[@]}"; do
  [ -f "$stage/$f" ] || fail "cmake --install did not install /$f"
done
[ -x "$stage/$binary" ] || fail "/$binary is not executable"
cmp -s "$stage/$config" config/daemon.properties || fail "/$config differs from config/daemon.properties"
cmp -s "$stage/usr/share/doc/kestrin-daemon/copyright" LICENSE || fail "the installed licence differs from LICENSE"

step "dynamic libraries of /$binary"
needed="$(objdump -p "$stage/$binary" | awk '$1 == "NEEDED" { print $2 }')"
echo "$needed"
while read -r lib; do
  case "$lib" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
    *) fail "the daemon links $lib dynamically: only the C and C++ runtimes are expected" ;;
  esac
done <<<"$needed"

step "systemd unit /$unit"
cat "$stage/$unit"
# The unit must keep these settings; systemd-analyze checks that they parse, not that they are there.
required_settings=(
  "ExecStart=/$binary"
  "WorkingDirectory=/etc/kestrin"
  "Restart=always"
  "LimitNOFILE=1048576"
  "DynamicUser=yes"
  "AmbientCapabilities=CAP_NET_BIND_SERVICE"
  "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"
  "NoNewPrivileges=yes"
  "ProtectSystem=strict"
  "PrivateTmp=yes"
  "RestrictAddressFamilies=AF_INET AF_INET6"
  "SystemCallFilter=@system-service"
  "WantedBy=multi-user.target"
)
for setting in "${required_settings[@]}"; do
  grep -qxF "$setting" "$stage/$unit" || fail "the unit lacks $setting"
done
# The unit's working directory must be where the configuration was installed.
[ -f "$stage/etc/kestrin/config/daemon.properties" ] || fail "WorkingDirectory has no config/daemon.properties"

# systemd-analyze verify insists that ExecStart names an executable that exists, and with --root
# it also wants systemd's own targets inside that root. So the unit is verified as a copy whose
# two paths point into the staging folder; the diff shows that nothing else was changed.
verify_dir="$work/verify"
mkdir -p "$verify_dir"
sed -e "s|^ExecStart=/|ExecStart=$stage/|" -e "s|^WorkingDirectory=/|WorkingDirectory=$stage/|" \
  "$stage/$unit" >"$verify_dir/kestrin-daemon.service"
echo "-- the verified copy differs from the installed unit only in:"
diff "$stage/$unit" "$verify_dir/kestrin-daemon.service" || true
verify_log="$work/verify.log"
if ! (cd "$work" && systemd-analyze verify --man=no "$verify_dir/kestrin-daemon.service") >"$verify_log" 2>&1; then
  cat "$verify_log" >&2
  fail "systemd-analyze verify rejected the unit"
fi
# Warnings do not change the exit status, so any output at all is a failure.
[ -s "$verify_log" ] && { cat "$verify_log" >&2; fail "systemd-analyze verify reported problems"; }
echo "systemd-analyze verify: no problems"
security_log="$work/security.log"
# The threshold is in tenths of the exposure level printed: 30 fails anything above 3.0.
if ! systemd-analyze security --offline=yes --threshold=30 "$verify_dir/kestrin-daemon.service" >"$security_log" 2>&1; then
  cat "$security_log" >&2
  fail "the unit's exposure level is above 3.0"
fi
grep 'Overall exposure' "$security_log"

step "cpack -G DEB"
cpack_dir="$work/cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$cpack_dir"
deb="$(ls "$cpack_dir"/kestrin-daemon_*.deb)"
echo "package: $(basename "$deb")"

step "dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"
listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)"
wanted="$(printf '%s\n' "${expected_files[@]}" | sort)"
[ "$listed" = "$wanted" ] || { diff <(echo "$wanted") <(echo "$listed") >&2 || true; fail "the package's files are not the expected ones"; }

step "package control fields"
dpkg-deb -f "$deb" Package Version Architecture Depends
depends="$(dpkg-deb -f "$deb" Depends)"
depends_names=" $(sed -e 's/([^)]*)//g' -e 's/,/ /g' <<<"$depends" | tr -s ' ') "
for dep in libc6 libstdc++6; do
  [[ "$depends_names" == *" $dep "* ]] || fail "Depends lacks $dep"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qxF "/$config" || fail "/$config is not a conffile"
echo "conffiles: /$config"

step "the packaged daemon, started from its installed working directory"
installed="$work/root"
dpkg -x "$deb" "$installed"
grep -qx 'port=8080' "$installed/$config" || fail "the packaged configuration does not say port=8080"
expected_body="$(printf 'Kestrin daemon' | md5sum | cut -d' ' -f1)"

# Picks a port below the usual ephemeral range (where busy clients on this machine take theirs)
# that can be bound on the wildcard address now, as the daemon will bind it.
pick_port() {
  python3 - <<'EOF'
import random, socket
for _ in range(200):
    port = random.randrange(20000, 32000)
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
    except OSError:
        continue
    print(port)
    break
else:
    raise SystemExit("no free port found")
EOF
}

# Waits for the daemon to answer on 127.0.0.1, then checks one answer. Exit status 3: the daemon
# reported that its port was taken in the meantime.
probe() {
  python3 - "$1" "$expected_body" "$work/daemon.err" <<'EOF'
import socket, sys, time
port, expected, err_path = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
conn = None
for attempt in range(100):  # up to ten seconds for the daemon to start listening
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        with open(err_path, "rb") as err:
            if b"bind: Address already in use" in err.read():
                sys.exit(3)
        time.sleep(0.1)
if conn is None:
    sys.exit("nothing listens on 127.0.0.1:%d" % port)
with conn:
    conn.sendall(b"GET /check-package HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := conn.recv(4096):  # the daemon closes after the answer, as asked
        answer += chunk
head, _, body = answer.partition(b"\r\n\r\n")
status = head.split(b"\r\n")[0]
print("answer:", status.decode(), "/", body.decode(errors="replace"))
if not status.startswith(b"HTTP/1.1 200 ") or body != expected:
    sys.exit("expected 200 with %s" % expected.decode())
EOF
}

# The shipped port 8080 may be taken on this machine, so the throw-away extracted copy of the
# configuration is given a free port instead; the binary and the working directory stay as
# installed. A port taken between the pick and the daemon's bind gets another try, five at most.
answered=""
for attempt in 1 2 3 4 5; do
  port="$(pick_port)"
  printf 'port=%s\n' "$port" >"$installed/$config"
  echo "working directory: $installed/etc/kestrin, port $port"
  (cd "$installed/etc/kestrin" && exec "$installed/$binary") 2>"$work/daemon.err" &
  daemon_pid=$!
  status=0
  probe "$port" || status=$?
  if [ "$status" -eq 0 ]; then answered=yes; break; fi
  cat "$work/daemon.err" >&2
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  [ "$status" -eq 3 ] || fail "the packaged daemon did not answer as expected"
  echo "port $port was taken meanwhile; trying another"
done
[ -n "$answered" ] || fail "the packaged daemon found no free port in five tries"
grep -qx 'The daemons have started successfully and are protecting the server.' "$work/daemon.err" ||
  { cat "$work/daemon.err" >&2; fail "the daemon did not write its start message"; }
echo "standard error: $(head -n1 "$work/daemon.err")"
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""

printf '\ncheck-package: the install tree, the unit, the package and the packaged daemon are all as expected\n'
