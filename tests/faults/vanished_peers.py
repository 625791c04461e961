#!/usr/bin/env python3
"""Peers that vanish without a word: their connections must be reclaimed by TCP alone.

Network namespaces made here (and removed afterwards): the daemon in one, and three of clients,
each joined to the daemon's by a veth pair of its own and each with its own loopback. Two of the
client namespaces hold idle keep-alive connections, connections whose pipelined answers they
leave unread, and connections that asked for one large answer (a 1.2 MB redirect) with a 4 KiB
receive buffer and never read it, so that the daemon probes their closed windows. Then both go
silent at once, as a pulled cable or a machine switched off would, no FIN, no reset: one has its
link deleted, the other every packet dropped by nftables.

The daemon has no time-outs: an idle connection is freed by its keep-alive probes (15 s idle,
15 s between probes, the daemon's own settings), a connection with output waiting by its limit on
unacknowledged data, which equals the keep-alive reclaim (15 s + probes x 15 s). To keep the run
short the daemon's namespace lowers the counts: net.ipv4.tcp_keepalive_probes to 1 (a limit of
30 s) and net.ipv4.tcp_retries2 to 4.

The third client namespace stays connected: readers of the large answer that are slow but alive.
One pauses twice, each pause shorter than the limit and both together longer, and must get the
whole answer; one reads nothing for longer than the limit, and the run reports what became of it
(the system drops a window kept closed for the whole limit, probes answered or not), failing if
it was dropped before the limit.

The run reports how long each group took to be freed, with the time the system's defaults give
beside it, and fails when a group is not freed within its bound, or when the daemon's descriptors
are not back, or its resident memory is not back within 1 MiB of where it stood before the peers
came (after a warm-up that gives every serving thread the space a large answer takes).

Needs root (namespaces, nftables). Runs in 45 to 80 s; every wait is bounded (6 minutes in all at most).

  python3 tests/faults/vanished_peers.py [--daemon PATH] [--idle N] [--unread N] [--large N]
"""

import argparse
import ipaddress
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

PORT = 8080
KEEPALIVE_IDLE = KEEPALIVE_INTERVAL = 15  # the daemon's own settings
TEST_KEEPALIVE_PROBES = 1
TEST_RETRIES2 = 4
LINUX_KEEPALIVE_PROBES = 9  # the system's default counts
LINUX_RETRIES2 = 15
WINDOWS_KEEPALIVE_PROBES = 10


def unacknowledged_limit(probes):
    """The daemon's limit on unacknowledged data: its keep-alive reclaim for that probe count."""
    return KEEPALIVE_IDLE + probes * KEEPALIVE_INTERVAL


TEST_LIMIT = unacknowledged_limit(TEST_KEEPALIVE_PROBES)
# Seconds after the silence within which each group must be freed.
RECLAIM_BOUNDS = {"idle": 90.0, "unread": 90.0, "large": 150.0}
MEMORY_SLACK = 2**20
START_MESSAGE = b"The daemons have started successfully and are protecting the server.\n"
GET = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"
# A redirect with a long path: an answer of about 16 KiB each.
LONG_REDIRECT = b"GET //" + b"a" * 8000 + b" HTTP/1.1\r\nHost: h\r\n\r\n"
# One redirect whose answer is 1,200,184 bytes: the path twice, in the Location and in the body.
LARGE_REDIRECT = b"GET //" + b"a" * 600000 + b" HTTP/1.1\r\nHost: h\r\n\r\n"
LARGE_ANSWER_SIZE = 1200184
SMALL_RECEIVE_BUFFER = 4096
# The live readers: one pauses twice, each pause shorter than the limit and both longer; one
# reads nothing for longer than the limit.
PAUSES = (0.6 * TEST_LIMIT, 0.6 * TEST_LIMIT)
STALL = TEST_LIMIT + 10.0
READ_BOUND = 30.0  # for reading a whole answer once a reader reads


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(*command, check=True):
    return subprocess.run(command, check=check, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# ---- the client side, run inside a client namespace ----

def small_window_connection(args):
    """A connection to the daemon whose receive buffer, and so window, is small."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RECEIVE_BUFFER)
    s.settimeout(10)
    s.connect((args.address, args.port))
    return s


def large_request(args):
    """A connection that asked for the large answer through a small receive buffer."""
    s = small_window_connection(args)
    s.sendall(LARGE_REDIRECT)
    return s


def read_answer(s, bound, start=b""):
    """Reads one answer (of which start was read already) to its end, the end of the stream or
    the bound: (bytes, whole, how it ended)."""
    data = bytearray(start)
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", bytes(data[:end + 2]))
            if m and len(data) >= end + 4 + int(m.group(1)):
                return len(data), data.startswith(b"HTTP/1.1 301 ") and len(data) == end + 4 + int(m.group(1)), "whole"
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except OSError as error:
            return len(data), False, "error: %s" % (os.strerror(error.errno) if error.errno else error)
        if not chunk:
            return len(data), False, "closed by the daemon"
        data += chunk
    return len(data), False, "not whole within %.0f s" % bound


def drain_for(s, seconds):
    """Reads whatever arrives for a while: a reader that reads a little and pauses again."""
    taken, deadline = bytearray(), time.monotonic() + seconds
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        taken += chunk
    return bytes(taken)


def sockname(s):
    return list(s.getsockname()[:2])


def answered_connection(args, what):
    """A connection to the daemon whose answer to GET (a head and the 32-byte identification)
    has been read: it then sits idle in keep-alive."""
    s = socket.create_connection((args.address, args.port), timeout=10)
    s.sendall(GET)
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 32:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("%s ended before its answer" % what)
        data += chunk
    return s


def hold_vanishing(args):
    """Idle, unread and large-unread connections, held until the run is over."""
    idle, unread, large = [], [], []
    for _ in range(args.idle):
        idle.append(answered_connection(args, "an idle connection"))
    for _ in range(args.unread):
        s = small_window_connection(args)
        s.setblocking(False)
        stream = LONG_REDIRECT * 64
        sent, deadline = 0, time.monotonic() + 1.0
        while sent < len(stream) and time.monotonic() < deadline:
            try:
                sent += s.send(stream[sent:sent + 65536])
            except BlockingIOError:
                time.sleep(0.01)
        unread.append(s)
    for _ in range(args.large):
        large.append(large_request(args))
    print(json.dumps({"idle": [sockname(s) for s in idle], "unread": [sockname(s) for s in unread],
                      "large": [sockname(s) for s in large], "asked": time.monotonic()}), flush=True)
    sys.stdin.read()  # held until the run is over; the closes that follow are lost
    return 0


def read_alive(args):
    """Live slow readers of the large answer; reports their sockets, then what each received."""
    paused, stalled = large_request(args), large_request(args)
    print(json.dumps({"paused": sockname(paused), "stalled": sockname(stalled), "asked": time.monotonic()}),
          flush=True)
    results = {}

    def pausing():
        started = time.monotonic()
        taken = b""
        for pause in PAUSES:
            time.sleep(pause)
            taken += drain_for(paused, 0.5)
        # Then it catches up, through a larger buffer: a window of 4 KiB would take minutes.
        paused.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2**20)
        received, whole, ended = read_answer(paused, READ_BOUND, taken)
        if whole and received != LARGE_ANSWER_SIZE:
            ended = "%d bytes, not %d" % (received, LARGE_ANSWER_SIZE)
        results["paused"] = {"ended": ended, "seconds": time.monotonic() - started}

    def stalling():
        started = time.monotonic()
        time.sleep(STALL)
        received, whole, ended = read_answer(stalled, READ_BOUND)
        results["stalled"] = {"received": received, "whole": whole, "ended": ended,
                              "seconds": time.monotonic() - started}

    threads = [threading.Thread(target=pausing), threading.Thread(target=stalling)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    paused.close()
    stalled.close()
    print(json.dumps(results), flush=True)
    return 0


def warm_up(args):
    """Large answers, and a pipelined burst like the unread group's, read whole over many
    connections, so that every serving thread has once held what they take (the output space
    it keeps for reuse among it, and the heap of its own that its first allocation makes) before
    the daemon's memory is measured. The connections are all open before any is used: a loop
    keeps what it accepts until it serves many more than another, so connections opened one at
    a time would all land on one loop."""
    held = []
    for _ in range(args.warm_up):
        held.append(answered_connection(args, "a warm-up connection"))
    last = LONG_REDIRECT.replace(b"Host: h\r\n", b"Host: h\r\nConnection: close\r\n")
    for s in held:
        s.sendall(LARGE_REDIRECT)
        _, whole, ended = read_answer(s, READ_BOUND)
        if not whole:
            raise SystemExit("an answer was not whole: %s" % ended)
        s.sendall(LONG_REDIRECT * 63 + last)
        data, deadline = bytearray(), time.monotonic() + READ_BOUND
        s.settimeout(READ_BOUND)
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.count(b"HTTP/1.1 301 ") != 64:
            raise SystemExit("the pipelined answers were not all there: %d" % data.count(b"HTTP/1.1 301 "))
    return 0



# ---- the run ----

class Namespaces:
    """The daemon's namespace and one namespace per client group, each on a veth pair and a
    subnet of its own: 10.201.N.1 the daemon's end, 10.201.N.2 the clients'."""

    CLIENTS = ("drop", "link", "alive")

    def __init__(self):
        tag = os.getpid()
        self.server = "kestrin-vp%d-d" % tag
        self.clients = {name: "kestrin-vp%d-%s" % (tag, name) for name in self.CLIENTS}
        self.devices = {name: ("kvp%d%sd" % (tag, name[0]), "kvp%d%sc" % (tag, name[0])) for name in self.CLIENTS}
        self.made = []

    def server_address(self, name):
        return "10.201.%d.1" % (self.CLIENTS.index(name) + 1)

    def client_address(self, name):
        return "10.201.%d.2" % (self.CLIENTS.index(name) + 1)

    def __enter__(self):
        for ns in (self.server, *self.clients.values()):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for name, ns in self.clients.items():
            ours, theirs = self.devices[name]
            run("ip", "link", "add", ours, "netns", self.server, "type", "veth", "peer", "name", theirs, "netns", ns)
            for where, device, address in ((self.server, ours, self.server_address(name)),
                                           (ns, theirs, self.client_address(name))):
                run("ip", "-n", where, "addr", "add", address + "/24", "dev", device)
                run("ip", "-n", where, "link", "set", device, "up")
        self.exec(self.server, "sysctl", "-q", "-w", "net.ipv4.tcp_keepalive_probes=%d" % TEST_KEEPALIVE_PROBES)
        self.exec(self.server, "sysctl", "-q", "-w", "net.ipv4.tcp_retries2=%d" % TEST_RETRIES2)
        return self

    def exec(self, ns, *command):
        return run("ip", "netns", "exec", ns, *command)

    def drop_everything(self, name):
        """Everything in and out of the client namespace is dropped from now on."""
        rules = ("table inet vanish {\n"
                 " chain in { type filter hook input priority -300; policy drop; }\n"
                 " chain out { type filter hook output priority -300; policy drop; }\n"
                 "}\n")
        subprocess.run(["ip", "netns", "exec", self.clients[name], "nft", "-f", "-"], input=rules.encode(),
                       check=True, timeout=30)

    def delete_link(self, name):
        """The client namespace's link is gone, and with it the daemon's route to it."""
        run("ip", "-n", self.clients[name], "link", "del", self.devices[name][1])

    def __exit__(self, *exc):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)


def peer_of(column):
    """(address, port) from a /proc/net/tcp6 or tcp address column, IPv4-mapped shown as IPv4."""
    text, port = column.rsplit(":", 1)
    raw = b"".join(bytes.fromhex(text[i:i + 8])[::-1] for i in range(0, len(text), 8))
    address = ipaddress.ip_address(raw)
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return str(address), int(port, 16)


def daemon_sockets(pid):
    """The peers of the daemon's TCP connections to clients, as (address, port)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    peers = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[9] in inodes and cols[3] != "0A":
                peers.add(peer_of(cols[2]))
    return peers


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


TIMER_NAMES = {"persist": "probing a closed window", "on": "retransmitting", "keepalive": "keep-alive (all sent)"}


def sending_timers(namespaces):
    """{peer: the kernel's timer on the daemon's side}: "persist" while it probes a closed window
    with nothing in flight, "on" while it retransmits what is in flight (into a closed window too,
    where retransmissions are the probes), "keepalive" when idle."""
    listing = namespaces.exec(namespaces.server, "ss", "-tnoH", "state", "established").stdout.decode()
    timers = {}
    for row in listing.splitlines():
        m = re.search(r"\s(\S+):(\d+)\s+timer:\((\w+),", row)
        if m:
            address = m.group(1).strip("[]")
            timers[(address[7:] if address.startswith("::ffff:") else address, int(m.group(2)))] = m.group(3)
    return timers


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


def client(namespaces, name, mode, args, started):
    """Starts this script's client side in a client namespace; returns the process."""
    process = subprocess.Popen(["ip", "netns", "exec", namespaces.clients[name], sys.executable,
                                os.path.abspath(__file__), "--client", mode,
                                "--address", namespaces.server_address(name), "--port", str(PORT),
                                "--idle", str(args.idle), "--unread", str(args.unread), "--large", str(args.large),
                                "--warm-up", str(args.warm_up)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    started.append(process)
    return process


def report_line(process, what, timeout=60):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    line = process.stdout.readline() if ready else b""
    if not line:
        raise RuntimeError("%s: no report (status %r)" % (what, process.poll()))
    return json.loads(line)


def observe(namespaces, daemon, workdir, args, failures, started):
    """Starts the daemon and the clients (into started), silences two client namespaces and
    watches the daemon free their connections; reports, and adds what failed to failures."""
    process = start_daemon(namespaces, daemon, workdir)
    started.append(process)
    warming = client(namespaces, "alive", "warm-up", args, started)
    if warming.wait(60) != 0:
        raise RuntimeError("the warm-up failed: status %r" % warming.returncode)
    time.sleep(0.5)
    fds_start, rss_start = len(os.listdir("/proc/%d/fd" % process.pid)), status(process.pid, "VmRSS")

    holders = {name: client(namespaces, name, "vanishing", args, started) for name in ("drop", "link")}
    readers = client(namespaces, "alive", "alive", args, started)
    groups, asked = {}, {}  # (cut, group) -> peers; cut -> when its clients had all asked
    for name, holder in holders.items():
        reported = report_line(holder, name + " clients")
        asked[name] = reported.pop("asked")
        for group, peers in reported.items():
            groups[(name, group)] = {tuple(p) for p in peers}
    reported = report_line(readers, "live readers")
    live_asked = reported.pop("asked")
    live = {group: tuple(peer) for group, peer in reported.items()}
    time.sleep(1.0)  # the unread answers pile up in the daemon
    held = daemon_sockets(process.pid)
    rss_held = status(process.pid, "VmRSS")
    timers = sending_timers(namespaces)
    for key, peers in groups.items():
        if len(peers & held) != len(peers):
            failures.append("%s/%s: the daemon holds %d of %d" % (key[0], key[1], len(peers & held), len(peers)))

    namespaces.drop_everything("drop")
    namespaces.delete_link("link")
    silenced = time.monotonic()
    reclaimed, live_freed, live_results = {}, {}, None
    deadline = silenced + max(RECLAIM_BOUNDS.values())
    while time.monotonic() < deadline:
        if process.poll() is not None:
            failures.append("the daemon ENDED: status %r" % process.returncode)
            break
        held = daemon_sockets(process.pid)
        now = time.monotonic()
        for key, peers in groups.items():
            if key not in reclaimed and not peers & held:
                reclaimed[key] = now
        for group, peer in live.items():
            if group not in live_freed and peer not in held:
                live_freed[group] = now
        if live_results is None and select.select([readers.stdout], [], [], 0)[0]:
            live_results = report_line(readers, "live readers", 1)
        if len(reclaimed) == len(groups) and live_results is not None and len(live_freed) == len(live):
            break
        time.sleep(0.25)
    time.sleep(0.5)  # what the last connections held is given back as they end
    fds_end, rss_end = len(os.listdir("/proc/%d/fd" % process.pid)), status(process.pid, "VmRSS")
    # A serving thread whose connection ended in the middle of a large answer keeps some of what
    # that answer took until it serves such answers again: the bound applies once the threads are
    # where the warm-up left them, by the same warm-up.
    if client(namespaces, "alive", "warm-up", args, started).wait(60) != 0:
        failures.append("the answers after the silence were not all whole")
    time.sleep(0.5)
    rss_served = status(process.pid, "VmRSS")

    print("vanished peers (daemon's namespace: tcp_keepalive_probes %d, tcp_retries2 %d; limit on "
          "unacknowledged data %d s):" % (TEST_KEEPALIVE_PROBES, TEST_RETRIES2, TEST_LIMIT))
    linux_limit = unacknowledged_limit(LINUX_KEEPALIVE_PROBES)
    windows_limit = unacknowledged_limit(WINDOWS_KEEPALIVE_PROBES)
    rows = [
        ("idle", "idle keep-alive connections",
         "%d s idle + %d probes x %d s" % (KEEPALIVE_IDLE, TEST_KEEPALIVE_PROBES, KEEPALIVE_INTERVAL),
         "Linux default %d probes: %d s; Windows, %d probes: %d s" % (
             LINUX_KEEPALIVE_PROBES, linux_limit, WINDOWS_KEEPALIVE_PROBES, windows_limit)),
        ("unread", "connections with pipelined answers unread",
         "the limit from when their window closed, or sooner by %d unanswered probes" % TEST_RETRIES2,
         "Linux defaults: %d s (tcp_retries2 alone: about 925 s)" % linux_limit),
        ("large", "connections with a 1.2 MB answer unread",
         "the limit from when their window closed, or sooner by %d unanswered probes" % TEST_RETRIES2,
         "Linux defaults: %d s (before the limit: 260 s and more)" % linux_limit),
    ]
    cuts = {"drop": "packets dropped", "link": "link deleted"}
    for group, label, rule, defaults in rows:
        for cut, how in cuts.items():
            key = (cut, group)
            if key not in groups or not groups[key]:
                continue
            if key in reclaimed and reclaimed[key] - silenced <= RECLAIM_BOUNDS[group]:
                taken = "freed %.1f s after the silence (%.1f s after they asked)" % (
                    reclaimed[key] - silenced, reclaimed[key] - asked[cut])
            else:
                taken = "NOT freed within %.0f s" % RECLAIM_BOUNDS[group]
                failures.append("%s, %s: not freed within %.0f s" % (group, how, RECLAIM_BOUNDS[group]))
            print("  %d %s, %s: %s; expected %s %d s (%s); %s" % (
                len(groups[key]), label, how, taken, "about" if group == "idle" else "at most", TEST_LIMIT, rule,
                defaults))
            if group != "idle":
                states = [timers.get(peer, "none") for peer in groups[key]]
                print("    the daemon's timers at the silence: " + ", ".join(
                    "%s %d" % (TIMER_NAMES.get(name, name), states.count(name)) for name in sorted(set(states))))

    if live_results is None:
        failures.append("the live readers did not report")
        live_results = {}
    paused = live_results.get("paused", {})
    print("  live reader pausing %s s: %s after %.1f s" % (
        " + ".join("%.0f" % p for p in PAUSES), paused.get("ended", "no report"), paused.get("seconds", 0)))
    if paused.get("ended") != "whole":
        failures.append("a live reader whose pauses each stay within the limit did not get its whole answer")
    stalled = live_results.get("stalled", {})
    freed = live_freed.get("stalled")
    print("  live reader reading nothing for %.0f s: %s (%d bytes); the daemon dropped it %s" % (
        STALL, stalled.get("ended", "no report"), stalled.get("received", 0),
        "%.1f s after it asked" % (freed - live_asked) if freed is not None else "not at all"))
    if freed is not None and freed - live_asked < TEST_LIMIT - 1.0 and not stalled.get("whole"):
        failures.append("a live reader was dropped %.1f s after it asked, before the %d s limit"
                        % (freed - live_asked, TEST_LIMIT))
    print("  daemon descriptors %d at the start, %d afterwards; resident memory %.1f MiB at the start (after the "
          "warm-up), %.1f MiB while held, %.1f MiB once all were freed, %.1f MiB after the warm-up once more"
          % (fds_start, fds_end, rss_start / 2**20, rss_held / 2**20, rss_end / 2**20, rss_served / 2**20))
    if fds_end > fds_start:
        failures.append("descriptors not back: %d, %d at the start" % (fds_end, fds_start))
    if rss_served > rss_start + MEMORY_SLACK:
        failures.append("memory not back: %.2f MiB, %.2f MiB at the start" % (rss_served / 2**20, rss_start / 2**20))
    with open(os.path.join(workdir, "stderr"), "rb") as f:
        err = f.read()
    if err != START_MESSAGE:
        failures.append("the daemon wrote %r" % err[:300])


def end_process(process):
    if process.stdin is not None and not process.stdin.closed:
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
    parser.add_argument("--idle", type=int, default=200, help="idle keep-alive connections per cut")
    parser.add_argument("--unread", type=int, default=20, help="connections with pipelined answers unread, per cut")
    parser.add_argument("--large", type=int, default=10, help="connections with a 1.2 MB answer unread, per cut")
    parser.add_argument("--warm-up", type=int, default=96, help=argparse.SUPPRESS)
    parser.add_argument("--client", choices=("vanishing", "alive", "warm-up"), help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        return {"vanishing": hold_vanishing, "alive": read_alive, "warm-up": warm_up}[args.client](args)
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            parser.error("%s not found (Debian packages iproute2, nftables)" % tool)
    daemon = os.path.abspath(args.daemon)
    workdir = tempfile.mkdtemp(prefix="kestrin-vanished-")
    failures = []
    started = []
    began = time.monotonic()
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
    print("run time %.1f s" % (time.monotonic() - began))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
