#!/usr/bin/env python3
"""Load and abuse run against the real daemon, on loopback only.

While a checker keeps polling with ordinary GET requests (and insists on the exact 200 answer
every time), the daemon is put through, one after the other:

  idle       thousands of idle keep-alive connections held at once; memory per connection
  churn      connections opened and closed as fast as the client can
  slow       requests sent a byte at a time on many connections
  big        a thousand near-limit header blocks arriving at once; peak memory
  stalled    as many connections as the descriptors allow, each stalled inside a near-limit
             request target: memory stays within the shared budget, the excess is refused with
             the 431, and memory comes back once they close
  unread     long redirects (answers of megabytes) that are never read: what waits stays within
             the same budget
  malformed  a stream of mutated requests: bytes deleted, inserted, replaced, requests split
             and run into each other
  exhaust    a second daemon under a 64-descriptor limit flooded with connections, then let go:
             it must back off, log at most one line per episode and serve again
  resets     connections reset in the middle of requests and in the middle of answers

Everything is bounded in count and time and ends by itself; only the daemons started here are
ever signalled. Exit status 0 only when there were no wrong answers and no daemon crashes.

  python3 tests/load/abuse.py [--daemon PATH] [--quick] [--connections N] [--phases NAME,...]
"""

import argparse
import multiprocessing
import os
import random
import re
import resource
import selectors
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

START_MESSAGE = b"The daemons have started successfully and are protecting the server.\n"
IDENTIFICATION = b"1c23cf13c25e168d165c66b667c6a922"
OK_TEMPLATE = (b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n"
               b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + IDENTIFICATION)
OK_SIZE = len(OK_TEMPLATE) - len(b"<date>") + 29
DATE_LINE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
HEADER_BLOCK_LIMIT = 1048576 + 4096
SOURCE_ADDRESSES = ["127.0.0.%d" % i for i in range(1, 9)]  # more client ports than one address has
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (200|301|400|404|417|431|501|505) [^\r\n]*\r\n")

MEMORY_PEAK_BOUND = 320 * 2**20
MEMORY_LEFT_BOUND = 64 * 2**20

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def log(text):
    print(text, file=sys.stderr, flush=True)


def is_ok(raw):
    """True for the exact identification answer, whatever second the Date names."""
    return DATE_LINE.sub(b"\r\nDate: <date>\r\n", raw, count=1) == OK_TEMPLATE


def raise_open_files_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connect(port, index=0, timeout=10.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((SOURCE_ADDRESSES[index % len(SOURCE_ADDRESSES)], 0))
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


def reset_close(sock):
    """Closes with SO_LINGER 0: the peer gets a reset, not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def read_exact(sock, size, timeout=10.0):
    sock.settimeout(timeout)
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_until_closed(sock, timeout=10.0, limit=1 << 24):
    """Everything up to the end of the stream; (data, ended) where ended is False on a time-out."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return bytes(data), False
        except ConnectionResetError:
            return bytes(data), True
        if not chunk:
            return bytes(data), True
        data += chunk
    return bytes(data), True


def well_formed_answers(data):
    """True when data is a run of complete answers of the daemon's kinds, the last maybe cut off
    by a refusal's close; a 200 with a body carries the identification."""
    at = 0
    while at < len(data):
        m = STATUS_LINE.match(data, at)
        if not m:
            return False
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            return False
        head = data[at:end + 2]
        length = None
        for line in head.split(b"\r\n")[1:]:
            if not line:
                continue
            name, sep, value = line.partition(b": ")
            if not sep:
                return False
            if name == b"Content-Length":
                length = int(value)
        body = end + 4
        nxt = data.find(b"HTTP/1.", body)
        if length is not None and (body + length == len(data) or data.startswith(b"HTTP/1.", body + length)):
            stop = body + length
        elif nxt == body or body == len(data):
            stop = body  # a HEAD answer
        elif length is None:
            stop = len(data) if nxt < 0 else nxt
        else:
            return False
        if m.group(1) == b"200" and stop > body and data[body:stop] != IDENTIFICATION:
            return False
        at = stop
    return True


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.wrong = 0
        self.wrong_samples = []
        self.lines = []

    def add(self, answered=0, wrong=0, sample=None):
        with self.lock:
            self.answered += answered
            self.wrong += wrong
            if sample is not None and len(self.wrong_samples) < 10:
                self.wrong_samples.append(sample)


class PacedReader(threading.Thread):
    """Reads a pipe into memory, a small piece at a time and `pace` seconds apart (0: as fast as
    it comes): a reader that keeps up, or one that falls behind and fills the pipe."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.pace = 0.0
        self.lock = threading.Lock()
        self.collected = bytearray()
        self.start()

    def run(self):
        while True:
            pace = self.pace
            chunk = os.read(self.pipe.fileno(), 512 if pace else 65536)
            if not chunk:
                return
            with self.lock:
                self.collected += chunk
            if pace:
                time.sleep(pace)

    def data(self):
        with self.lock:
            return bytes(self.collected)


class Daemon:
    """One daemon process in a scratch directory of its own. Its standard error goes to a file,
    or with stderr_pipe to a pipe that `stderr_reader` reads at the pace it is given."""

    def __init__(self, command, open_files=None, env=None, stderr_pipe=False):
        self.workdir = tempfile.mkdtemp(prefix="kestrin-abuse-")
        self.port = free_port()
        os.mkdir(os.path.join(self.workdir, "config"))
        with open(os.path.join(self.workdir, "config", "daemon.properties"), "wb") as f:
            f.write(b"port=%d\n" % self.port)

        def limits():
            if open_files is None:
                raise_open_files_limit()
            else:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.stderr_path = os.path.join(self.workdir, "stderr")
        self.stderr_file = subprocess.PIPE if stderr_pipe else open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr_file, preexec_fn=limits,
                                        env=dict(os.environ, **env) if env else None)
        self.stderr_reader = PacedReader(self.process.stderr) if stderr_pipe else None
        self.pid = self.process.pid
        deadline = time.monotonic() + 15
        while True:
            try:
                connect(self.port, timeout=2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("daemon did not start: %r" % self.stderr())
                time.sleep(0.05)

    def stderr(self):
        if self.stderr_reader is not None:
            return self.stderr_reader.data()
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def running(self):
        return self.process.poll() is None

    def status(self, field):
        """A memory figure of /proc/<pid>/status, in bytes."""
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def reset_peak(self):
        """Starts a new VmHWM period; False where the kernel refuses."""
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def threads(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def open_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def open_files_limit(self):
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return 1024

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self.stderr_reader is not None:
            self.stderr_reader.pace = 0.0
            self.stderr_reader.join(5)
            self.process.stderr.close()
        else:
            self.stderr_file.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def free_port():
    with socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("::" if socket.has_ipv6 else "0.0.0.0", 0))
        return s.getsockname()[1]


class Checker(threading.Thread):
    """Polls the daemon all along: on one kept connection, and every fifth time on a new one."""

    def __init__(self, port, stats, interval):
        super().__init__(daemon=True)
        self.port = port
        self.stats = stats
        self.interval = interval
        self.stop_event = threading.Event()
        self.polls = 0
        self.start()

    def poll(self, sock):
        sock.sendall(GET)
        raw = read_exact(sock, OK_SIZE)
        ok = is_ok(raw)
        self.stats.add(answered=1 if raw else 0, wrong=0 if ok else 1, sample=None if ok else ("checker", raw))
        return ok

    def run(self):
        kept = None
        while not self.stop_event.wait(self.interval):
            self.polls += 1
            try:
                if self.polls % 5 == 0:
                    step = "connect"
                    with connect(self.port) as fresh:
                        step = "poll on a new connection"
                        self.poll(fresh)
                    continue
                if kept is None:
                    step = "connect"
                    kept = connect(self.port)
                step = "poll"
                if not self.poll(kept):
                    kept.close()
                    kept = None
            except OSError as e:
                self.stats.add(wrong=1, sample=("checker " + step, repr(e)))
                if kept is not None:
                    kept.close()
                    kept = None
        if kept is not None:
            kept.close()

    def finish(self):
        self.stop_event.set()
        self.join(30)


# ---- idle: worker processes hold the connections (one process's descriptors are not enough) ----

def hold_worker(port, count, offset, pipe):
    raise_open_files_limit()
    socks, ok, wrong, errors = [], 0, 0, 0
    try:
        for start in range(0, count, 500):
            batch = []
            for i in range(start, min(count, start + 500)):
                try:
                    batch.append(connect(port, offset + i))
                except OSError:
                    errors += 1
            for s in batch:
                s.sendall(GET)
            for s in batch:
                try:
                    raw = read_exact(s, OK_SIZE)
                except OSError:
                    raw = b""
                if is_ok(raw):
                    ok += 1
                else:
                    wrong += 1
            socks += batch
        pipe.send(("held", len(socks), ok, wrong, errors))
        pipe.recv()  # until the parent has measured
        # Each connection must still be usable after sitting idle.
        still = wrong = 0
        for s in socks[::max(1, len(socks) // 200)]:
            try:
                s.sendall(GET)
                if is_ok(read_exact(s, OK_SIZE)):
                    still += 1
                else:
                    wrong += 1
            except OSError:
                wrong += 1
        pipe.send(("done", still, wrong))
    finally:
        for s in socks:
            s.close()


def phase_idle(daemon, stats, connections):
    limit = daemon.open_files_limit()
    own_limit = raise_open_files_limit()
    count = min(connections, limit - 100)
    per_worker = max(1, min(own_limit - 100, 10000))
    workers = (count + per_worker - 1) // per_worker
    rss_before = daemon.status("VmRSS")
    context = multiprocessing.get_context("spawn")
    procs, pipes = [], []
    left = count
    for w in range(workers):
        parent, child = context.Pipe()
        n = min(per_worker, left)
        left -= n
        p = context.Process(target=hold_worker, args=(daemon.port, n, w * per_worker, child), daemon=True)
        p.start()
        procs.append(p)
        pipes.append(parent)
    held = ok = wrong = errors = 0
    for pipe in pipes:
        if not pipe.poll(300):
            raise RuntimeError("a holding worker did not report")
        _, h, o, w, e = pipe.recv()
        held, ok, wrong, errors = held + h, ok + o, wrong + w, errors + e
    time.sleep(1.0)
    rss_held = daemon.status("VmRSS")
    for pipe in pipes:
        pipe.send("go")
    still = 0
    for pipe in pipes:
        if pipe.poll(120):
            _, s, w = pipe.recv()
            still += s
            wrong += w
    for p in procs:
        p.join(60)
    stats.add(answered=ok + still, wrong=wrong)
    per_connection = (rss_held - rss_before) / held if held else 0.0
    note = "" if count == connections else " (the daemon's descriptor limit is %d)" % limit
    stats.lines.append("idle keep-alive connections held at once: %d of %d asked%s; connect errors %d"
                       % (held, connections, note, errors))
    stats.lines.append("  daemon memory per idle connection: %.2f KiB (RSS %.1f MiB before, %.1f MiB with them held)"
                       % (per_connection / 1024, rss_before / 2**20, rss_held / 2**20))
    stats.idle_held = held
    stats.per_connection = per_connection


# ---- churn ----

def churn_worker(port, seconds, seed, pipe):
    raise_open_files_limit()
    rnd = random.Random(seed)
    opened = answered = wrong = errors = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            s = connect(port, rnd.randrange(1 << 16), timeout=10)
        except OSError:
            errors += 1  # client ports running out is the client's problem, not the daemon's
            time.sleep(0.01)
            continue
        opened += 1
        kind = opened % 4
        try:
            if kind == 0:
                s.sendall(GET)
                if is_ok(read_exact(s, OK_SIZE)):
                    answered += 1
                else:
                    wrong += 1
            elif kind == 1:
                s.sendall(GET)  # and gone before the answer
        except OSError:
            errors += 1
        if kind == 3:
            reset_close(s)
        else:
            s.close()
    pipe.send((opened, answered, wrong, errors))


def phase_churn(daemon, stats, seconds):
    context = multiprocessing.get_context("spawn")
    pipes, procs = [], []
    for w in range(2):
        parent, child = context.Pipe()
        p = context.Process(target=churn_worker, args=(daemon.port, seconds, w, child), daemon=True)
        p.start()
        pipes.append(parent)
        procs.append(p)
    opened = answered = wrong = errors = 0
    for pipe in pipes:
        if pipe.poll(seconds + 60):
            o, a, w, e = pipe.recv()
            opened, answered, wrong, errors = opened + o, answered + a, wrong + w, errors + e
    for p in procs:
        p.join(30)
    stats.add(answered=answered, wrong=wrong)
    stats.lines.append("connection churn: %d connections opened and closed in %.0f s (%.0f/s); client-side errors %d"
                       % (opened, seconds, opened / seconds, errors))


# ---- slow ----

def phase_slow(daemon, stats, count):
    request = (b"GET /slow/request HTTP/1.1\r\nHost: localhost\r\nUser-Agent: one byte at a time\r\n"
               b"Accept: */*\r\n\r\n")
    socks = [connect(daemon.port, i) for i in range(count)]
    started = time.monotonic()
    try:
        for i in range(len(request)):
            byte = request[i:i + 1]
            for s in socks:
                s.sendall(byte)
            time.sleep(0.01)
        ok = wrong = 0
        for s in socks:
            try:
                raw = read_exact(s, OK_SIZE)
            except OSError:
                raw = b""
            if is_ok(raw):
                ok += 1
            else:
                wrong += 1
                stats.add(sample=("slow", raw))
        stats.add(answered=ok, wrong=wrong)
    finally:
        for s in socks:
            s.close()
    stats.lines.append("slow requests: %d connections, %d bytes each sent one at a time over %.1f s: %d answered exactly"
                       % (count, len(request), time.monotonic() - started, ok))


# ---- big: near-limit header blocks, all in flight at once ----

def big_block(kind, index):
    line = b"GET /big/%d HTTP/1.1\r\nHost: localhost\r\n" % index
    if kind == "target":
        line = b"GET /" + b"t" * (HEADER_BLOCK_LIMIT - 2048) + b" HTTP/1.1\r\nHost: localhost\r\n"
    body = bytearray(line)
    size = HEADER_BLOCK_LIMIT - 512
    if kind == "fields":
        n = 0
        while len(body) + 1100 < size:
            body += b"X-Filler-%05d: %s\r\n" % (n, b"f" * 1000)
            n += 1
    elif kind == "value":
        body += b"X-One-Large-Field: " + b"v" * (size - len(body) - 21) + b"\r\n"
    return bytes(body), b"\r\n"


def send_all_at_once(daemon, blocks, stats, label):
    """Sends every block but its final line on its own connection, interleaved, then all the
    final lines; reads and checks every answer."""
    socks = [connect(daemon.port, i) for i in range(len(blocks))]
    sel = selectors.DefaultSelector()
    offsets = [0] * len(socks)
    try:
        for i, s in enumerate(socks):
            s.setblocking(False)
            sel.register(s, selectors.EVENT_WRITE, i)
        left = len(socks)
        deadline = time.monotonic() + 300
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=5):
                i = key.data
                block = blocks[i][0]
                try:
                    sent = key.fileobj.send(memoryview(block)[offsets[i]:offsets[i] + 65536])
                except BlockingIOError:
                    continue
                offsets[i] += sent
                if offsets[i] == len(block):
                    sel.unregister(key.fileobj)
                    left -= 1
        # Every connection now holds a header block one line short of its end.
        time.sleep(0.5)
        peak_mid = daemon.status("VmHWM")
        for i, s in enumerate(socks):
            s.setblocking(True)
            s.sendall(blocks[i][1])
        ok = wrong = 0
        for s in socks:
            try:
                raw = read_exact(s, OK_SIZE, timeout=60)
            except OSError:
                raw = b""
            if is_ok(raw):
                ok += 1
            else:
                wrong += 1
                stats.add(sample=(label, raw[:200]))
        stats.add(answered=ok, wrong=wrong)
        return ok, peak_mid
    finally:
        sel.close()
        for s in socks:
            s.close()


def phase_big(daemon, stats, count):
    # Half with many ordinary fields, half with one huge field: what header blocks look like.
    blocks = [big_block("fields" if i % 2 == 0 else "value", i) for i in range(count)]
    size = len(blocks[0][0]) + 2
    stats.peak_before_big = daemon.status("VmHWM")
    clean = daemon.reset_peak()
    rss_before = daemon.status("VmRSS")
    started = time.monotonic()
    ok, _ = send_all_at_once(daemon, blocks, stats, "big")
    peak = daemon.status("VmHWM")
    stats.lines.append("near-limit header blocks at once: %d x ~%d bytes (fields and one large field) in %.1f s: "
                       "%d answered exactly" % (count, size, time.monotonic() - started, ok))
    stats.lines.append("  daemon peak memory (VmHWM%s): %.1f MiB (RSS %.1f MiB before)"
                       % (" of this phase" if clean else ", whole run", peak / 2**20, rss_before / 2**20))
    stats.big_peak = peak

    # The request target is the one part of the block the daemon keeps: the same with long targets.
    count_t = max(1, count // 10)
    blocks = [big_block("target", i) for i in range(count_t)]
    clean = daemon.reset_peak()
    ok, _ = send_all_at_once(daemon, blocks, stats, "big-target")
    peak_t = daemon.status("VmHWM")
    stats.lines.append("  %d near-limit request targets at once: %d answered exactly, peak memory %.1f MiB (%.0f KiB per connection)"
                       % (count_t, ok, peak_t / 2**20, (peak_t - rss_before) / count_t / 1024))


# ---- stalled: near-limit targets that never end, on every descriptor the daemon has ----

REFUSED_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def stall_targets(port, count, offset, pipe):
    """Worker: opens count connections, sends each a request line that stops inside a near-limit
    target, and keeps sending until the daemon has taken it all or refused it. Reports how many
    are held and how many were refused, then, when told, ends the held requests and checks their
    answers."""
    raise_open_files_limit()
    head = b"GET /" + b"s" * (HEADER_BLOCK_LIMIT - 4096)
    socks, errors = [], 0
    for i in range(count):
        try:
            s = connect(port, offset + i)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            errors += 1
    sel = selectors.DefaultSelector()
    sent = [0] * len(socks)
    got = [bytearray() for _ in socks]
    for i, s in enumerate(socks):
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
    # Sends until every connection has sent its bytes or been answered; then reads until nothing
    # has come for a while, since the daemon refuses only once it reads what the kernel holds.
    deadline = time.monotonic() + 240
    quiet_since = time.monotonic()
    while sel.get_map() and time.monotonic() < deadline:
        sending = any(sent[i] < len(head) for i in range(len(socks)) if socks[i] in sel.get_map())
        if not sending and time.monotonic() - quiet_since > 2.0:
            break
        for key, events in sel.select(timeout=0.5):
            i, s = key.data, key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk is not None:
                    quiet_since = time.monotonic()
                    got[i] += chunk
                    if not chunk or len(got[i]) >= len(REFUSED_431):
                        sel.unregister(s)  # refused or ended: nothing more to send
                        continue
            if events & selectors.EVENT_WRITE and sent[i] < len(head):
                try:
                    sent[i] += s.send(memoryview(head)[sent[i]:sent[i] + 262144])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    sel.unregister(s)
                    continue
                quiet_since = time.monotonic()
                if sent[i] == len(head):
                    sel.modify(s, selectors.EVENT_READ, i)
    sel.close()
    # A connection cut short while sending may still have its answer to read.
    for i, s in enumerate(socks):
        if sent[i] < len(head) and len(got[i]) < len(REFUSED_431):
            s.setblocking(True)
            s.settimeout(2)
            try:
                while len(got[i]) < len(REFUSED_431):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got[i] += chunk
            except OSError:
                pass
    refused = [i for i in range(len(socks)) if bytes(got[i]) == REFUSED_431]
    held = [i for i in range(len(socks)) if not got[i] and sent[i] == len(head)]
    other = len(socks) - len(refused) - len(held)
    pipe.send(("stalled", len(held), len(refused), other, errors))
    pipe.recv()  # until the parent has measured
    ok = wrong = 0
    for i in held:
        s = socks[i]
        s.setblocking(True)
        try:
            s.sendall(b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
            if is_ok(read_exact(s, OK_SIZE, timeout=30)):
                ok += 1
            else:
                wrong += 1
        except OSError:
            wrong += 1
    for s in socks:
        s.close()
    pipe.send(("done", ok, wrong))


def phase_stalled(daemon, stats, wanted):
    # Leave room for the checker's and the other phases' descriptors.
    count = max(0, min(wanted, daemon.open_files_limit() - 100))
    workers = max(1, (count + 4999) // 5000)
    rss_start = daemon.status("VmRSS")
    clean = daemon.reset_peak()
    started = time.monotonic()
    pipes, procs = [], []
    for w in range(workers):
        parent, child = multiprocessing.Pipe()
        share = count // workers + (1 if w < count % workers else 0)
        p = multiprocessing.Process(target=stall_targets, args=(daemon.port, share, 40000 + w * 5000, child))
        p.start()
        pipes.append(parent)
        procs.append(p)
    held = refused = other = errors = 0
    for pipe in pipes:
        if pipe.poll(300):
            _, h, r, o, e = pipe.recv()
            held, refused, other, errors = held + h, refused + r, other + o, errors + e
    stalled_for = time.monotonic() - started
    time.sleep(0.5)
    peak = daemon.status("VmHWM")
    rss_held = daemon.status("VmRSS")
    ok = wrong = 0
    for pipe in pipes:
        pipe.send("go")
    for pipe in pipes:
        if pipe.poll(300):
            _, o, w = pipe.recv()
            ok, wrong = ok + o, wrong + w
    for p in procs:
        p.join(60)
    # Give the daemon a moment to close the last of them.
    time.sleep(1.0)
    rss_after = daemon.status("VmRSS")
    stats.add(answered=ok + refused, wrong=wrong + other)
    if other:
        stats.add(sample=("stalled", "%d connections neither held nor refused with the 431" % other))
    stats.lines.append("stalled near-limit targets: %d connections (%d connect errors) in %.1f s: %d held and then "
                       "answered exactly (%d wrong), %d refused with the 431, %d otherwise"
                       % (held + refused + other, errors, stalled_for, ok, wrong, refused, other))
    stats.lines.append("  daemon memory: %.1f MiB at the start, peak %.1f MiB (VmHWM%s), %.1f MiB while held, "
                       "%.1f MiB after they closed" % (rss_start / 2**20, peak / 2**20,
                                                       " of this phase" if clean else ", whole run",
                                                       rss_held / 2**20, rss_after / 2**20))
    stats.stalled_peak = peak
    stats.stalled_left = rss_after - rss_start


# ---- unread: long redirects whose answers are never read ----

def phase_unread(daemon, stats, count):
    """Each connection asks for a near-limit path that redirects (an answer of megabytes) and
    never reads: what waits for them must stay within the shared budget."""
    request = b"GET //" + b"'" * (HEADER_BLOCK_LIMIT - 4096) + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
    rss_start = daemon.status("VmRSS")
    descriptors_before = daemon.open_descriptors()
    clean = daemon.reset_peak()
    started = time.monotonic()
    socks, sent = [], 0
    try:
        for i in range(count):
            try:
                s = connect(daemon.port, 60000 + i)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                socks.append(s)
                s.sendall(request)
                sent += 1
            except OSError:
                pass  # dropped once the budget could not hold its answer
        time.sleep(2.0)
    finally:
        for s in socks:
            s.close()
    # Each of these answers takes the daemon a while to build: wait until it has let them all go.
    deadline = time.monotonic() + 60
    while daemon.open_descriptors() > descriptors_before + 5 and time.monotonic() < deadline:
        time.sleep(0.2)
    peak = daemon.status("VmHWM")
    rss_after = daemon.status("VmRSS")
    stats.lines.append("unread long redirects: %d connections x %d-byte request (a ~6 MiB answer each) in %.1f s, "
                       "never read: daemon memory %.1f MiB at the start, peak %.1f MiB (VmHWM%s), %.1f MiB after"
                       % (sent, len(request), time.monotonic() - started, rss_start / 2**20, peak / 2**20,
                          " of this phase" if clean else ", whole run", rss_after / 2**20))
    stats.unread_peak = peak


# ---- malformed ----

BASE_REQUESTS = [
    GET,
    b"HEAD /x?y=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    b"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
    b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: x\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
    b"GET http://example.com/a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
    b"GET //a/./b%2F?q=1;x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
    b"PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
]
NOISE = [b"\r", b"\n", b"\r\n", b" ", b"\t", b":", b"%", b"\x00", b"\xff", b"/", b"?", b"0", b"9", b"HTTP/1.1",
         b"Host: x\r\n", b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n", b"\r\n\r\n"]


def mutate(rnd):
    """A stream of one to three requests, mutated."""
    stream = bytearray(b"".join(rnd.choice(BASE_REQUESTS) for _ in range(rnd.randint(1, 3))))
    for _ in range(rnd.randint(1, 4)):
        kind = rnd.randrange(6)
        at = rnd.randrange(len(stream) + 1)
        if kind == 0 and stream:
            del stream[at:at + rnd.randint(1, 4)]
        elif kind == 1:
            stream[at:at] = rnd.choice(NOISE) if rnd.random() < 0.6 else bytes([rnd.randrange(256)])
        elif kind == 2 and at < len(stream):
            stream[at] = rnd.randrange(256)
        elif kind == 3:
            # A request cut short and the next one run into it.
            other = rnd.choice(BASE_REQUESTS)
            stream[at:at] = other[:rnd.randrange(len(other))]
        elif kind == 4:
            # A boundary duplicated.
            end = stream.find(b"\r\n\r\n")
            if end >= 0:
                stream[end:end] = b"\r\n" * rnd.randint(1, 3)
        else:
            stream += stream[:rnd.randrange(len(stream) + 1)]
    return bytes(stream)


def malformed_worker(port, seed, count, stats, result):
    rnd = random.Random(seed)
    bad = hung = sent = 0
    for n in range(count):
        stream = mutate(rnd)
        try:
            s = connect(port, n)
        except OSError:
            continue
        try:
            # Sent in random pieces: request boundaries fall anywhere.
            at = 0
            while at < len(stream):
                step = rnd.choice([1, 2, 7, 64, len(stream)])
                s.sendall(stream[at:at + step])
                at += step
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the daemon refused and closed before all was sent: its answer is still there to read
        try:
            data, ended = read_until_closed(s, timeout=10)
        finally:
            s.close()
        sent += 1
        if not ended:
            hung += 1
            stats.add(sample=("malformed hung", stream[:300]))
        elif not well_formed_answers(data):
            bad += 1
            stats.add(sample=("malformed", stream[:300], data[:300]))
    result.append((sent, bad, hung))


def phase_malformed(daemon, stats, count):
    results = []
    threads = [threading.Thread(target=malformed_worker, args=(daemon.port, 1000 + i, count // 8, stats, results))
               for i in range(8)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    sent = sum(r[0] for r in results)
    bad = sum(r[1] for r in results)
    hung = sum(r[2] for r in results)
    stats.add(wrong=bad + hung)
    stats.lines.append("malformed requests: %d mutated streams in %.1f s; ill-formed answers %d, connections left hanging %d"
                       % (sent, time.monotonic() - started, bad, hung))


# ---- exhaust ----

def phase_exhaust(command, stats, episodes, flood):
    daemon = Daemon(command, open_files=64)
    crashed = 0
    lines = []
    try:
        for episode in range(episodes):
            socks = []
            for i in range(flood):
                try:
                    socks.append(connect(daemon.port, i, timeout=5))
                except OSError:
                    break
            for s in socks:
                try:
                    s.sendall(GET)
                except OSError:
                    pass
            time.sleep(1.5)
            served = 0
            for s in socks:
                s.setblocking(False)
                try:
                    if is_ok(s.recv(OK_SIZE)):
                        served += 1
                except OSError:
                    pass
            alive = daemon.running()
            for s in socks:
                s.close()
            # Let go: a new client must be served again once descriptors are free.
            recovered = False
            deadline = time.monotonic() + 15
            while alive and time.monotonic() < deadline:
                try:
                    with connect(daemon.port, timeout=3) as s:
                        s.sendall(GET)
                        if is_ok(read_exact(s, OK_SIZE, timeout=3)):
                            recovered = True
                            break
                except OSError:
                    pass
                time.sleep(0.2)
            stats.add(answered=served + (1 if recovered else 0), wrong=0 if recovered else 1)
            lines.append("episode %d: %d connections, %d served while short of descriptors, alive %s, served again %s"
                         % (episode + 1, len(socks), served, "yes" if alive else "NO", "yes" if recovered else "NO"))
            time.sleep(1.2)  # past the longest back-off, so the next flood is a new episode
        if not daemon.running():
            crashed = 1
        err = daemon.stderr()
        log_lines = err[len(START_MESSAGE):].splitlines() if err.startswith(START_MESSAGE) else err.splitlines()
        # More than one line per episode is reported, not counted as a wrong answer.
        stats.excess_log_lines = max(0, len(log_lines) - episodes)
        if not err.startswith(START_MESSAGE) or any(b"Too many open files" not in l for l in log_lines):
            stats.add(wrong=1, sample=("exhaust stderr", err[:500]))
        stats.lines.append("descriptor exhaustion: second daemon with 64 descriptors, %d floods of %d connections: %s"
                           % (episodes, flood, "; ".join(lines)))
        stats.lines.append("  its log lines: %d for %d episodes%s" % (len(log_lines), episodes,
                                                                      (": " + log_lines[0].decode(errors="replace")) if log_lines else ""))
    finally:
        daemon.stop()
    return crashed


# ---- resets ----

def reset_worker(port, seed, count, result):
    rnd = random.Random(seed)
    done = 0
    long_dirty = b"GET /" + b"a//" * 600 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"  # a 301 of ~4 KiB each
    for n in range(count):
        try:
            s = connect(port, n)
        except OSError:
            continue
        try:
            kind = n % 3
            if kind == 0:
                # In the middle of a request line or header block, or of a body.
                req = rnd.choice(BASE_REQUESTS + [b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + b"b" * 5000])
                s.sendall(req[:rnd.randrange(1, len(req))])
            elif kind == 1:
                # In the middle of a long run of answers: the daemon is still writing.
                s.sendall(long_dirty * rnd.randint(50, 300))
                s.recv(rnd.randint(1, 8192))
            else:
                # Right after a refused request, while the daemon lingers.
                s.sendall(b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n" + b"junk" * 100)
        except OSError:
            pass
        reset_close(s)
        done += 1
    result.append(done)


def phase_resets(daemon, stats, count):
    results = []
    threads = [threading.Thread(target=reset_worker, args=(daemon.port, 2000 + i, count // 4, results)) for i in range(4)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    stats.lines.append("resets: %d connections reset in the middle of requests, answers and refusals in %.1f s"
                       % (sum(results), time.monotonic() - started))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", help="command that starts the daemon (default: $KESTRIN_DAEMON or build/release/kestrin-daemon)")
    parser.add_argument("--quick", action="store_true", help="smaller counts: well under a minute")
    parser.add_argument("--connections", type=int, help="idle connections to hold (default 20000, quick 2000)")
    parser.add_argument("--phases", help="only these phases, comma-separated, in their usual order (default: all)")
    args = parser.parse_args()
    selected = args.phases.split(",") if args.phases else None

    text = args.daemon or os.environ.get("KESTRIN_DAEMON") or os.path.join(ROOT, "build", "release", "kestrin-daemon")
    command = [os.path.abspath(a) if os.sep in a and not os.path.isabs(a) else a for a in shlex.split(text)]
    if args.quick:
        plan = dict(connections=2000, churn=3.0, slow=100, big=100, stalled=3000, unread=40, malformed=800, episodes=1, flood=150,
                    resets=200)
    else:
        plan = dict(connections=20000, churn=10.0, slow=500, big=1000, stalled=20000, unread=60, malformed=5000, episodes=2,
                    flood=300, resets=1200)
    if args.connections:
        plan["connections"] = args.connections

    raise_open_files_limit()
    stats = Stats()
    stats.per_connection = stats.big_peak = 0
    started = time.monotonic()
    daemon = Daemon(command)
    crashes = 0
    checker = Checker(daemon.port, stats, interval=0.05)
    phases = [
        ("idle", lambda: phase_idle(daemon, stats, plan["connections"])),
        ("churn", lambda: phase_churn(daemon, stats, plan["churn"])),
        ("slow", lambda: phase_slow(daemon, stats, plan["slow"])),
        ("big", lambda: phase_big(daemon, stats, plan["big"])),
        ("stalled", lambda: phase_stalled(daemon, stats, plan["stalled"])),
        ("unread", lambda: phase_unread(daemon, stats, plan["unread"])),
        ("malformed", lambda: phase_malformed(daemon, stats, plan["malformed"])),
        ("exhaust", None),
        ("resets", lambda: phase_resets(daemon, stats, plan["resets"])),
    ]
    try:
        if selected is not None:
            unknown = set(selected) - {name for name, _ in phases}
            if unknown:
                parser.error("unknown phases: %s" % ", ".join(sorted(unknown)))
            phases = [(name, run) for name, run in phases if name in selected]
        for name, run in phases:
            log("== %s ==" % name)
            t0 = time.monotonic()
            if name == "exhaust":
                crashes += phase_exhaust(command, stats, plan["episodes"], plan["flood"])
            else:
                run()
            log("   %.1f s" % (time.monotonic() - t0))
            if not daemon.running():
                stats.lines.append("the daemon ENDED during %s: status %r" % (name, daemon.process.returncode))
                break
        time.sleep(1.0)  # a last few polls after the resets
    finally:
        checker.finish()
        if not daemon.running():
            crashes += 1
        peak = daemon.status("VmHWM") if daemon.running() else 0
        stderr = daemon.stderr()
        daemon.stop()

    # The only line a request may cause is the semicolon warning (one malformed base request has one).
    unexpected = [l for l in stderr[len(START_MESSAGE):].splitlines() if b"URL query contains semicolon" not in l]
    if unexpected:
        stats.add(wrong=1, sample=("daemon stderr", b"\n".join(unexpected[:5])))

    print("kestrin abuse run (%s), daemon %s, %.0f s" % ("quick" if args.quick else "full", " ".join(command),
                                                         time.monotonic() - started))
    for line in stats.lines:
        print(line)
    print("checker: %d polls with ordinary GET requests" % checker.polls)
    print("connections held: %d" % getattr(stats, "idle_held", 0))
    print("requests answered: %d" % stats.answered)
    print("wrong answers: %d" % stats.wrong)
    print("daemon crashes: %d" % crashes)
    print("log lines beyond one per descriptor-shortage episode: %d" % getattr(stats, "excess_log_lines", 0))
    print("peak memory: %.1f MiB with the near-limit header blocks; %.1f MiB over the phases before them "
          "(%d idle connections); %.1f MiB over the last phases"
          % (stats.big_peak / 2**20, getattr(stats, "peak_before_big", 0) / 2**20, getattr(stats, "idle_held", 0),
             peak / 2**20))
    # What clients make the daemon hold must stay within the shared budget (256 MiB at most) and
    # be given back once they are gone.
    over = []
    for label, figure, bound in (("stalled targets' peak", getattr(stats, "stalled_peak", 0), MEMORY_PEAK_BOUND),
                                 ("memory left after the stalled targets", getattr(stats, "stalled_left", 0),
                                  MEMORY_LEFT_BOUND),
                                 ("unread redirects' peak", getattr(stats, "unread_peak", 0), MEMORY_PEAK_BOUND)):
        if figure > bound:
            over.append("%s %.1f MiB (bound %.0f MiB)" % (label, figure / 2**20, bound / 2**20))
    print("memory beyond its bound: %s" % ("; ".join(over) if over else "none"))
    for sample in stats.wrong_samples:
        print("  wrong: %r" % (sample,))
    return 0 if stats.wrong == 0 and crashes == 0 and not over else 1


if __name__ == "__main__":
    sys.exit(main())
