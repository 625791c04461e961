#!/usr/bin/env python3
"""Peers that vanish without a word: their connections must be reclaimed by TCP alone.

Two network namespaces made here (and removed afterwards), joined by a veth pair, each with its
own loopback: the daemon in one, clients in the other. The clients hold idle keep-alive
connections, and connections whose answers they leave unread (so the daemon has output waiting
for them). Then the clients' side is silenced with an nftables drop of everything, as a pulled
cable or a machine switched off: no FIN, no reset, nothing.

The daemon has no time-outs: an idle connection is freed by its keep-alive probes (15 s idle,
15 s between probes, the daemon's own settings), a connection with output waiting by the
retransmissions of that output. To keep the run short the daemon's namespace lowers the counts:
net.ipv4.tcp_keepalive_probes and net.ipv4.tcp_retries2. The run reports how long each group
took to be freed, with the time the system's defaults give beside it, and fails when the
daemon's descriptors or memory for them are not back within the bound.

Needs root (namespaces, nftables). Bounded: about 40 s, 90 s at most.

  python3 tests/faults/vanished_peers.py [--daemon PATH] [--idle N] [--unread N]
"""

import argparse
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

SERVER_ADDRESS, CLIENT_ADDRESS = "10.201.0.1", "10.201.0.2"
PORT = 8080
KEEPALIVE_IDLE = KEEPALIVE_INTERVAL = 15  # the daemon's own settings
TEST_KEEPALIVE_PROBES = 1
TEST_RETRIES2 = 4
LINUX_KEEPALIVE_PROBES = 9  # the system's default counts
LINUX_RETRIES2 = 15
WINDOWS_KEEPALIVE_PROBES = 10
RECLAIM_BOUND = 90.0  # seconds after the silence, for both groups
MEMORY_SLACK = 8 * 2**20
START_MESSAGE = b"The daemons have started successfully and are protecting the server.\n"
GET = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"
# A redirect with a long path: an answer of about 16 KiB each.
LONG_REDIRECT = b"GET //" + b"a" * 8000 + b" HTTP/1.1\r\nHost: h\r\n\r\n"


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(*command, check=True):
    return subprocess.run(command, check=check, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def retransmission_timeout(retries, rto_base=0.2, rto_max=120.0):
    """How long Linux goes on retransmitting before it gives up after `retries` (its own model
    for tcp_retries2: doubling from the minimum retransmission time-out up to its maximum)."""
    doublings = 9  # while rto_base * 2**n stays below rto_max
    if retries <= doublings:
        return ((2 << retries) - 1) * rto_base
    return ((2 << doublings) - 1) * rto_base + (retries - doublings) * rto_max


# ---- the client side, run inside its namespace ----

def client(args):
    idle, unread = [], []
    for _ in range(args.idle):
        s = socket.create_connection((args.address, args.port), timeout=10)
        s.sendall(GET)
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 32:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("an idle connection ended before its answer")
            data += chunk
        idle.append(s)
    for _ in range(args.unread):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((args.address, args.port))
        s.setblocking(False)
        stream = LONG_REDIRECT * 64
        sent, deadline = 0, time.monotonic() + 1.0
        while sent < len(stream) and time.monotonic() < deadline:
            try:
                sent += s.send(stream[sent:sent + 65536])
            except BlockingIOError:
                time.sleep(0.01)
        unread.append(s)
    print(json.dumps({"idle": [s.getsockname()[1] for s in idle], "unread": [s.getsockname()[1] for s in unread]}),
          flush=True)
    sys.stdin.read()  # held until the run is over; the closes that follow are dropped
    return 0


# ---- the run ----

class Namespaces:
    def __init__(self):
        tag = os.getpid()
        self.server, self.client = "kestrin-vp%d-d" % tag, "kestrin-vp%d-c" % tag
        self.made = []

    def __enter__(self):
        for name in (self.server, self.client):
            run("ip", "netns", "add", name)
            self.made.append(name)
            run("ip", "-n", name, "link", "set", "lo", "up")
        run("ip", "link", "add", "kvp%dd" % os.getpid(), "netns", self.server, "type", "veth",
            "peer", "name", "kvp%dc" % os.getpid(), "netns", self.client)
        for name, device, address in ((self.server, "kvp%dd" % os.getpid(), SERVER_ADDRESS),
                                      (self.client, "kvp%dc" % os.getpid(), CLIENT_ADDRESS)):
            run("ip", "-n", name, "addr", "add", address + "/24", "dev", device)
            run("ip", "-n", name, "link", "set", device, "up")
        self.exec(self.server, "sysctl", "-q", "-w", "net.ipv4.tcp_keepalive_probes=%d" % TEST_KEEPALIVE_PROBES)
        self.exec(self.server, "sysctl", "-q", "-w", "net.ipv4.tcp_retries2=%d" % TEST_RETRIES2)
        return self

    def exec(self, name, *command):
        return run("ip", "netns", "exec", name, *command)

    def silence_client(self):
        """Everything in and out of the clients' namespace is dropped from now on."""
        rules = ("table inet vanish {\n"
                 " chain in { type filter hook input priority -300; policy drop; }\n"
                 " chain out { type filter hook output priority -300; policy drop; }\n"
                 "}\n")
        subprocess.run(["ip", "netns", "exec", self.client, "nft", "-f", "-"], input=rules.encode(), check=True,
                       timeout=30)

    def __exit__(self, *exc):
        for name in self.made:
            run("ip", "netns", "del", name, check=False)


def daemon_sockets(pid):
    """The daemon's TCP connections to clients: {client port: inode}."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    ports = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[9] in inodes and cols[3] != "0A":
                ports[int(cols[2].rsplit(":", 1)[1], 16)] = cols[9]
    return ports


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def start_daemon(namespaces, daemon, workdir):
    os.mkdir(os.path.join(workdir, "config"))
    with open(os.path.join(workdir, "config", "daemon.properties"), "w") as f:
        f.write("port=%d\n" % PORT)
    stderr = open(os.path.join(workdir, "stderr"), "wb")
    process = subprocess.Popen(["ip", "netns", "exec", namespaces.server, daemon], cwd=workdir,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    deadline = time.monotonic() + 15
    while True:
        try:
            with open("/proc/%d/net/tcp6" % process.pid) as f:
                if any(row.split()[3] == "0A" and row.split()[1].endswith(":%04X" % PORT) for row in
                       f.read().splitlines()[1:]):
                    return process
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the daemon did not start listening")
        time.sleep(0.05)


def observe(namespaces, daemon, workdir, args, failures, started):
    """Starts the daemon and the clients (into started), silences the clients and watches the
    daemon free their connections; reports, and adds what failed to failures."""
    process = start_daemon(namespaces, daemon, workdir)
    started.append(process)
    time.sleep(0.5)
    fds_start, rss_start = len(os.listdir("/proc/%d/fd" % process.pid)), status(process.pid, "VmRSS")
    holder = subprocess.Popen(["ip", "netns", "exec", namespaces.client, sys.executable, os.path.abspath(__file__),
                               "--client", "--address", SERVER_ADDRESS, "--port", str(PORT),
                               "--idle", str(args.idle), "--unread", str(args.unread)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    started.append(holder)
    ready, _, _ = select.select([holder.stdout], [], [], 60)
    if not ready:
        raise RuntimeError("the clients did not report")
    line = holder.stdout.readline()
    if not line:
        raise RuntimeError("the clients ended: status %r" % holder.wait(10))
    groups = {name: set(ports) for name, ports in json.loads(line).items()}
    last_traffic = time.monotonic()
    time.sleep(1.0)  # the unread answers pile up in the daemon
    held = daemon_sockets(process.pid)
    rss_held = status(process.pid, "VmRSS")
    for name, ports in groups.items():
        if len(ports & held.keys()) != len(ports):
            failures.append("%s: the daemon holds %d of %d" % (name, len(ports & held.keys()), len(ports)))
    namespaces.silence_client()
    silenced = time.monotonic()
    reclaimed = {}
    while len(reclaimed) < len(groups) and time.monotonic() - silenced < RECLAIM_BOUND:
        if process.poll() is not None:
            failures.append("the daemon ENDED: status %r" % process.returncode)
            break
        held = daemon_sockets(process.pid)
        for name, ports in groups.items():
            if name not in reclaimed and not ports & held.keys():
                reclaimed[name] = time.monotonic()
        time.sleep(0.25)
    fds_end, rss_end = len(os.listdir("/proc/%d/fd" % process.pid)), status(process.pid, "VmRSS")

    idle_default = KEEPALIVE_IDLE + LINUX_KEEPALIVE_PROBES * KEEPALIVE_INTERVAL
    print("vanished peers (daemon's namespace: tcp_keepalive_probes %d, tcp_retries2 %d):"
          % (TEST_KEEPALIVE_PROBES, TEST_RETRIES2))
    rows = [
        ("idle", "idle keep-alive connections", "%d s idle + %d probes x %d s"
         % (KEEPALIVE_IDLE, TEST_KEEPALIVE_PROBES, KEEPALIVE_INTERVAL),
         KEEPALIVE_IDLE + TEST_KEEPALIVE_PROBES * KEEPALIVE_INTERVAL,
         "Linux default %d probes: %d s; Windows, %d probes: %d s" % (
             LINUX_KEEPALIVE_PROBES, idle_default, WINDOWS_KEEPALIVE_PROBES,
             KEEPALIVE_IDLE + WINDOWS_KEEPALIVE_PROBES * KEEPALIVE_INTERVAL)),
        ("unread", "connections with answers unread",
         "%d unanswered retransmissions or window probes, doubling from 200 ms" % TEST_RETRIES2,
         retransmission_timeout(TEST_RETRIES2),
         "Linux default tcp_retries2 %d: %.0f s" % (LINUX_RETRIES2, retransmission_timeout(LINUX_RETRIES2))),
    ]
    for name, label, rule, expected, defaults in rows:
        if name in reclaimed:
            taken = "freed %.1f s after the silence (%.1f s after their last traffic)" % (
                reclaimed[name] - silenced, reclaimed[name] - last_traffic)
        else:
            taken = "NOT freed within %.0f s" % RECLAIM_BOUND
            failures.append("%s: not freed within %.0f s" % (name, RECLAIM_BOUND))
        print("  %d %s: %s; expected about %.0f s (%s); %s" % (len(groups[name]), label, taken, expected, rule,
                                                              defaults))
    print("  daemon descriptors %d at the start, %d afterwards; resident memory %.1f MiB at the start, "
          "%.1f MiB while held, %.1f MiB afterwards"
          % (fds_start, fds_end, rss_start / 2**20, rss_held / 2**20, rss_end / 2**20))
    if fds_end > fds_start:
        failures.append("descriptors not back: %d, %d at the start" % (fds_end, fds_start))
    if rss_end > rss_start + MEMORY_SLACK:
        failures.append("memory not back: %.1f MiB, %.1f MiB at the start" % (rss_end / 2**20, rss_start / 2**20))
    with open(os.path.join(workdir, "stderr"), "rb") as f:
        err = f.read()
    if err != START_MESSAGE:
        failures.append("the daemon wrote %r" % err[:300])


def end_process(process):
    if process.stdin is not None:
        process.stdin.close()  # the clients' signal to go
    try:
        process.wait(10 if process.stdin is not None else 0.1)
    except subprocess.TimeoutExpired:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default=os.path.join(ROOT, "build", "release", "kestrin-daemon"))
    parser.add_argument("--idle", type=int, default=200, help="idle keep-alive connections that vanish")
    parser.add_argument("--unread", type=int, default=20, help="connections with answers unread that vanish")
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        return client(args)
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            parser.error("%s not found (Debian packages iproute2, nftables)" % tool)
    daemon = os.path.abspath(args.daemon)
    workdir = tempfile.mkdtemp(prefix="kestrin-vanished-")
    failures = []
    started = []
    try:
        with Namespaces() as namespaces:
            try:
                observe(namespaces, daemon, workdir, args, failures, started)
            finally:
                # What was started here ends before its namespaces go: the clients, then the daemon.
                for process in reversed(started):
                    end_process(process)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
