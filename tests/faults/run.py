#!/usr/bin/env python3
"""Fault injection against the real daemon, on loopback: system calls and allocations that fail.

The daemon runs under Debian's fiu-run with libfiu's POSIX wrappers, and with fault_points.so
(built beside the tests) preloaded after them: the accept4 failure point, and the count of every
failure injected. For each row of ROUNDS, one failure point is switched on (fiu-ctrl) at its
probability and with its errno while ordinary mixed traffic flows and a checker polls; then it is
switched off again. The whole run is made twice: with io_uring refused (every read and send goes
through the wrappers) and with it offered.

It fails on a daemon that ends, a round in which the checker got no exact answer, any byte that
arrives other than the byte expected there (a fault may end its own connection, never change
another's answer), a log line of a kind the daemon does not write, and on descriptors or memory
not back near where they started once the faults are off.

  python3 tests/faults/run.py [--daemon PATH] [--seconds S] [--modes refused,offered] [--log-only]
"""

import argparse
import errno
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))

import abuse  # noqa: E402
import traffic  # noqa: E402

# (failure point, errno it sets or None, probability). The errnos are the ones the system gives
# for these calls on a live socket; EAGAIN is left out: a read that says "nothing yet" while data
# waits would never be told again by an edge-triggered wait, which no kernel does.
ROUNDS = [
    ("posix/io/net/recv", "ECONNRESET", 0.02),
    ("posix/io/net/recv", "ENOMEM", 0.10),
    ("posix/io/net/recv", "EINTR", 0.20),
    ("posix/io/net/send", "EPIPE", 0.02),
    ("posix/io/net/send", "ENOBUFS", 0.10),
    ("posix/io/net/send", "EINTR", 0.20),
    ("posix/io/net/accept*", "ECONNABORTED", 0.05),
    ("posix/io/net/accept*", "EMFILE", 0.20),
    ("posix/io/net/accept*", "ENOBUFS", 0.05),
    ("posix/io/rw/write", "EIO", 0.2),
    ("posix/io/rw/write", "ENOSPC", 0.5),
    ("posix/io/rw/write", "EINTR", 0.2),
    ("libc/mm/malloc", None, 0.0005),
    ("libc/mm/malloc", None, 0.005),
    ("libc/mm/malloc", None, 0.02),
]

# Failing and short writes (libfiu's reduce points) to standard error, with the errnos libfiu
# picks, on a daemon of their own: every line whole (one a failure cut short stands alone, and is
# counted dropped), and the warnings written and reported dropped add up to the requests made.
LOG_ROUNDS = [("posix/io/rw/*", 0.05), ("posix/io/rw/*", 0.30)]
LOG_CLIENTS = 3
LOG_PIPELINE = 20
SEMICOLON_REQUEST = b"GET /?a=1;b=2 HTTP/1.1\r\nHost: h\r\n\r\n"

MODES = ("refused", "offered")
WORKERS = 6
CHECK_INTERVAL = 0.05
# Once the faults are off and every client has gone: descriptors back where they started within
# this long, resident memory within this much of where it started.
DESCRIPTORS_BACK_WITHIN = 15.0
MEMORY_SLACK = 16 * 2**20
SLOT = struct.Struct("<II56sQ")


def log(text):
    print(text, file=sys.stderr, flush=True)


def injected(path, point):
    """Failures injected so far at the point, or at the points its name covers ("accept*": the
    epoll server's accept4 and the one Asio calls, accept)."""
    counts = read_counts(path)
    if point.endswith("*"):
        return sum(n for name, n in counts.items() if name.startswith(point[:-1]))
    return counts.get(point, 0)


def read_counts(path):
    """Failures injected so far, per failure point."""
    counts = {}
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return counts
    for at in range(0, len(data) - SLOT.size + 1, SLOT.size):
        state, _, name, failures = SLOT.unpack_from(data, at)
        if state == 2:
            key = name.rstrip(b"\0").decode()
            counts[key] = counts.get(key, 0) + failures
    return counts


class FaultyDaemon:
    """The daemon under fiu-run, with the counting library preloaded after libfiu's wrappers."""

    def __init__(self, daemon, fault_points, without_io_uring, workdir):
        self.fifo = os.path.join(workdir, "fiu-ctrl")
        self.counts = os.path.join(workdir, "counts")
        # fiu-run sets LD_PRELOAD to its own libraries; the shell adds ours behind them and
        # becomes the daemon (same process, so fiu-ctrl reaches the daemon by the shell's pid).
        command = ["fiu-run", "-x", "-f", self.fifo, "/bin/sh", "-c", 'LD_PRELOAD="$LD_PRELOAD $0" exec "$@"',
                   fault_points] + ([without_io_uring] if without_io_uring else []) + [daemon]
        self.process = abuse.Daemon(command, env={"KESTRIN_FAULT_COUNTS": self.counts})

    def control(self, command):
        subprocess.run(["fiu-ctrl", "-f", self.fifo, "-c", command, str(self.process.pid)], check=True, timeout=10,
                       stdout=subprocess.DEVNULL)


class Traffic:
    """Worker threads running sessions, and a checker that polls, until stopped."""

    def __init__(self, port, seed):
        self.port = port
        self.stop_event = threading.Event()
        self.tallies = [traffic.Tally() for _ in range(WORKERS)]
        self.checks = traffic.Tally()
        self.threads = [threading.Thread(target=self.work, args=(i, seed + i), daemon=True) for i in range(WORKERS)]
        self.threads.append(threading.Thread(target=self.check, daemon=True))
        for t in self.threads:
            t.start()

    def work(self, index, seed):
        rnd = random.Random(seed)
        n = 0
        while not self.stop_event.is_set():
            # A semicolon now and then: each is a log line, written while the faults run.
            traffic.run_session(self.port, rnd, self.tallies[index], index=n, semicolons=n % 20 == 0)
            n += 1

    def check(self):
        rnd = random.Random(0)
        only_get = [traffic.REQUESTS[0]]
        while not self.stop_event.wait(CHECK_INTERVAL):
            traffic.run_session(self.port, rnd, self.checks, table=only_get)

    def finish(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(60)
        total = traffic.Tally()
        for tally in self.tallies:
            total.add(tally)
        return total, self.checks


def serves_exactly(port, count=20):
    """True when count fresh connections in a row get the exact answer."""
    tally = traffic.Tally()
    only_get = [traffic.REQUESTS[0]]
    rnd = random.Random(1)
    for _ in range(count):
        traffic.run_session(port, rnd, tally, table=only_get)
    return tally.answers >= count and tally.wrong == 0 and tally.cut == 0


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def run_mode(mode, args, failures):
    workdir = tempfile.mkdtemp(prefix="kestrin-faults-")
    without = args.without_io_uring if mode == "refused" else None
    daemon = FaultyDaemon(args.daemon, args.fault_points, without, workdir)
    d = daemon.process
    try:
        # Warm up with faults off, so every loop has its buffers and its thread's spare before
        # the figures to come back to are taken.
        warm = Traffic(d.port, 99)
        time.sleep(1.0)
        warm.finish()
        time.sleep(0.5)
        fds_start, rss_start = d.open_descriptors(), d.status("VmRSS")
        log("== io_uring %s: %d descriptors, %.1f MiB resident ==" % (mode, fds_start, rss_start / 2**20))
        print("io_uring %s:" % mode)
        print("  %-22s %-13s %8s %9s %9s %8s %6s %7s %6s" % ("failure point", "errno", "prob.", "injected", "sessions",
                                                           "answers", "cut", "checker", "wrong"))
        for point, code, probability in ROUNDS:
            before = injected(daemon.counts, point)
            info = ",failinfo=%d" % getattr(errno, code) if code else ""
            load = Traffic(d.port, hash((mode, point, probability)) & 0xffff)
            daemon.control("enable_random name=%s,probability=%g%s" % (point, probability, info))
            time.sleep(args.seconds)
            # A rare failure on a slow machine: the round goes on until it has come, four times
            # as long at the most.
            waited = args.seconds
            while injected(daemon.counts, point) == before and waited < 4 * args.seconds:
                time.sleep(0.5)
                waited += 0.5
            daemon.control("disable name=%s" % point)
            total, checks = load.finish()
            count = injected(daemon.counts, point) - before
            wrong = total.wrong + checks.wrong
            print("  %-22s %-13s %8g %9d %9d %8d %6d %7d %6d" % (point.split("/")[-1], code or "-", probability, count,
                                                                total.sessions, total.answers, total.cut,
                                                                checks.answers, wrong))
            label = "%s %s %s %g" % (mode, point, code or "", probability)
            if not d.running():
                failures.append("%s: the daemon ENDED (status %r): %r" % (label, d.process.returncode, d.stderr()[-500:]))
                return
            if wrong:
                failures.append("%s: %d wrong: %r" % (label, wrong, (total.samples + checks.samples)[:3]))
            if checks.answers == 0:
                failures.append("%s: the checker got no exact answer" % label)
            if count == 0:
                failures.append("%s: no failure was injected" % label)
            if not serves_exactly(d.port):
                failures.append("%s: not serving exactly once the faults were off" % label)
        # Every connection of the run has ended on the client's side: the daemon must let go of
        # them, and of what they held.
        fds_back = wait_for(lambda: d.open_descriptors() <= fds_start, DESCRIPTORS_BACK_WITHIN)
        fds_end, rss_end = d.open_descriptors(), d.status("VmRSS")
        print("  afterwards, faults off: serving %s; descriptors %d (%d at the start); resident memory %.1f MiB "
              "(%.1f MiB at the start)" % ("exactly" if serves_exactly(d.port) else "NOT exactly", fds_end, fds_start,
                                           rss_end / 2**20, rss_start / 2**20))
        if not fds_back:
            failures.append("%s: descriptors not back: %d, %d at the start" % (mode, fds_end, fds_start))
        if rss_end > rss_start + MEMORY_SLACK:
            failures.append("%s: resident memory not back: %.1f MiB, %.1f MiB at the start"
                            % (mode, rss_end / 2**20, rss_start / 2**20))
        kinds, dropped = traffic.sort_log(d.stderr(), abuse.START_MESSAGE)
        other = kinds[None]
        # Each line whole: a write that failed lost its line, never a part of one.
        print("  log: %d accept-shortage lines, %d semicolon warnings, %d reports of %d lines dropped, %d others"
              % (len(kinds["accept shortage"]), len(kinds["semicolon"]), len(kinds["dropped"]), dropped, len(other)))
        if other:
            failures.append("%s: unexpected log lines: %r" % (mode, other[:3]))
    finally:
        d.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def semicolons_until(port, stop_event, sent, answered, index):
    """Pipelines semicolon requests on one connection after another until stopped; counts in
    sent[index] the requests sent and in answered[index] those whose answers arrived whole."""
    while not stop_event.is_set():
        try:
            sock = abuse.connect(port, index)
        except OSError:
            continue
        data = b""
        try:
            for _ in range(50):
                if stop_event.is_set():
                    break
                sock.sendall(SEMICOLON_REQUEST * LOG_PIPELINE)
                sent[index] += LOG_PIPELINE
                data = b""
                # Every answer, the last one's 32-byte body included.
                while data.count(b"HTTP/1.1 200") < LOG_PIPELINE or len(data) - data.rfind(b"\r\n\r\n") - 4 < 32:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                answered[index] += LOG_PIPELINE
                data = b""
        except OSError:
            # A read of the daemon's that failed may have ended the connection: the answers that
            # arrived whole count.
            answered[index] += max(0, data.count(b"HTTP/1.1 200") - 1)
        finally:
            sock.close()


def run_log_rounds(mode, args, failures):
    workdir = tempfile.mkdtemp(prefix="kestrin-faults-")
    without = args.without_io_uring if mode == "refused" else None
    daemon = FaultyDaemon(args.daemon, args.fault_points, without, workdir)
    d = daemon.process
    try:
        print("io_uring %s, standard error:" % mode)
        print("  %-22s %8s %9s %9s %9s %9s %9s %9s" % ("failure point", "prob.", "injected", "requests", "cut off",
                                                    "warnings", "dropped", "fragments"))
        for point, probability in LOG_ROUNDS:
            before = injected(daemon.counts, point)
            kinds, dropped_before = traffic.sort_log(d.stderr(), abuse.START_MESSAGE)
            warnings_before = len(kinds["semicolon"])
            answered = [0] * LOG_CLIENTS
            sent = [0] * LOG_CLIENTS
            stop_event = threading.Event()
            clients = [threading.Thread(target=semicolons_until, args=(d.port, stop_event, sent, answered, i),
                                        daemon=True)
                       for i in range(LOG_CLIENTS)]
            for c in clients:
                c.start()
            daemon.control("enable_random name=%s,probability=%g" % (point, probability))
            time.sleep(args.seconds)
            daemon.control("disable name=%s" % point)
            stop_event.set()
            for c in clients:
                c.join(30)
            label = "%s log %s %g" % (mode, point, probability)
            if not d.running():
                failures.append("%s: the daemon ENDED (status %r)" % (label, d.process.returncode))
                return
            # Faults off: one more warning brings the report of what is still unreported.
            sock = abuse.connect(d.port)
            try:
                sock.sendall(SEMICOLON_REQUEST)
                sock.recv(65536)
            finally:
                sock.close()
            requests = sum(answered) + 1
            # Requests that a failed read cut off unanswered may have been read and logged.
            unanswered = sum(sent) - sum(answered)
            deadline = time.monotonic() + 20
            while True:
                kinds, dropped = traffic.sort_log(d.stderr(), abuse.START_MESSAGE)
                warnings, dropped = len(kinds["semicolon"]) - warnings_before, dropped - dropped_before
                if warnings + dropped >= requests + unanswered or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            count = injected(daemon.counts, point) - before
            print("  %-22s %8g %9d %9d %9d %9d %9d %9d" % (point, probability, count, requests, unanswered, warnings,
                                                         dropped, len(kinds["fragment"])))
            failures.extend(check_log_round(label, kinds, warnings, dropped, (requests, requests + unanswered), count))
    finally:
        d.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def check_log_round(label, kinds, warnings, dropped, requests, count):
    """requests: the fewest and the most the daemon may have read (those answered, and those
    sent on connections a failed read ended; they are one figure when none was)."""
    found = []
    if count == 0:
        found.append("%s: no failure was injected" % label)
    if kinds[None]:
        found.append("%s: lines of no kind (glued?): %r" % (label, kinds[None][:3]))
    if len(kinds["fragment"]) > dropped:
        found.append("%s: %d fragments, only %d dropped" % (label, len(kinds["fragment"]), dropped))
    if not requests[0] <= warnings + dropped <= requests[1]:
        found.append("%s: %d warnings and %d dropped for %d to %d requests" % (label, warnings, dropped, *requests))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_daemon = os.path.join(ROOT, "build", "release", "kestrin-daemon")
    parser.add_argument("--daemon", default=default_daemon, help="the daemon (default: the release build)")
    parser.add_argument("--fault-points", help="fault_points.so (default: beside the daemon's tests)")
    parser.add_argument("--without-io-uring", help="the io_uring filter (default: beside the daemon's tests)")
    parser.add_argument("--seconds", type=float, default=4.0, help="how long each round's faults last")
    parser.add_argument("--modes", default=",".join(MODES), help="refused, offered or both")
    parser.add_argument("--log-only", action="store_true", help="only the rounds of failing writes to standard error")
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    tests = os.path.join(os.path.dirname(args.daemon), "tests")
    args.fault_points = os.path.abspath(args.fault_points or os.path.join(tests, "fault_points.so"))
    args.without_io_uring = os.path.abspath(args.without_io_uring or os.path.join(tests, "without_io_uring"))
    for tool in ("fiu-run", "fiu-ctrl"):
        if shutil.which(tool) is None:
            parser.error("%s not found (Debian package fiu-utils)" % tool)
    abuse.raise_open_files_limit()
    started = time.monotonic()
    failures = []
    for mode in args.modes.split(","):
        if mode not in MODES:
            parser.error("unknown mode %r" % mode)
        if not args.log_only:
            run_mode(mode, args, failures)
        run_log_rounds(mode, args, failures)
    print("fault injection: %d rounds of %.0f s in each of %s, %.0f s in all; daemon crashes %d; wrong answers %d"
          % (len(ROUNDS), args.seconds, args.modes, time.monotonic() - started,
             sum(1 for f in failures if "ENDED" in f), sum(1 for f in failures if " wrong:" in f)))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
