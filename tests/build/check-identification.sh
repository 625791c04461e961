#!/usr/bin/env bash
# Checks the identification string as a build setting: a daemon built with another value
# answers with that value in lower case, and a value that is not 32 hexadecimal digits fails
# the configure step with a message naming the setting.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
"$root/scripts/install-deps.sh"

chosen="0123456789abcdefFEDCBA9876543210"   # mixed case on purpose
expected="0123456789abcdeffedcba9876543210"
build="$root/build/identification"
mkdir -p "$root/build"

echo "== identification: a build with $chosen ==" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_TESTS=OFF \
  -DKESTRIN_IDENTIFICATION="$chosen" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
grep -q "Identification string: $expected" "$build.configure.log" || {
  echo "configure did not print the value the build holds" >&2; cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target kestrin-daemon

python3 - "$build/kestrin-daemon" "$expected" <<'PY'
import os, socket, subprocess, sys, tempfile, time
daemon, expected = sys.argv[1], sys.argv[2].encode()
work = tempfile.mkdtemp(prefix="kestrin-identification-")
with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
os.mkdir(os.path.join(work, "config"))
with open(os.path.join(work, "config", "daemon.properties"), "w") as f:
    f.write("port=%d\n" % port)
process = subprocess.Popen([daemon], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
try:
    deadline = time.monotonic() + 15
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("the daemon did not start")
            time.sleep(0.05)
    with conn:
        conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200 OK\r\n") or b"\r\nContent-Length: 32" not in head or body != expected:
        sys.exit("expected %r, got %r" % (expected, answer))
    print("identification: the daemon built with another value answers %s" % body.decode())
finally:
    process.terminate()
    process.wait(timeout=10)
PY

for bad in "xyz" "0123456789abcdef0123456789abcde" "0123456789abcdef0123456789abcdef0" "0123456789abcdeg0123456789abcdef"; do
  scratch="$(mktemp -d)"
  if cmake -S . -B "$scratch" -G Ninja -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_IDENTIFICATION="$bad" >"$scratch.log" 2>&1; then
    echo "configure accepted KESTRIN_IDENTIFICATION=$bad" >&2; rm -rf "$scratch" "$scratch.log"; exit 1
  fi
  if ! grep -q "KESTRIN_IDENTIFICATION must be 32 hexadecimal digits" "$scratch.log" || ! grep -q "\"$bad\"" "$scratch.log"; then
    echo "configure failed for $bad without naming the setting and the value:" >&2; cat "$scratch.log" >&2
    rm -rf "$scratch" "$scratch.log"; exit 1
  fi
  rm -rf "$scratch" "$scratch.log"
  echo "identification: configure refuses \"$bad\"" >&2
done
