#!/usr/bin/env python3
"""Soak run against the real daemon, on loopback: hours of mixed phases, watching for growth.

For --minutes, the phases below run one after the other, over and over, beside a population of
idle keep-alive connections held all along and a checker that polls throughout and insists on the
exact 200 every time:

  idle        a thousand idle keep-alive connections held, used once more, closed
  churn       connections opened and closed as fast as the client can
  pipelining  ordinary sessions of several requests, pipelined or one at a time
  slow        requests sent a byte at a time
  heads       near-limit header blocks arriving at once
  unread      long redirects that are never read
  resets      connections reset in the middle of requests and answers
  semicolons  requests whose queries hold a semicolon (each a log line), while the daemon's
              standard error is read slowly: the pipe fills, and serving must not wait on it

Every 10 s the daemon's resident memory, descriptors and threads are recorded. The run fails on
a wrong answer, a daemon that ends, a held connection that no longer answers, or resident memory
that grew from the first third of the run to the last by more than the bound (the first cycle of
phases, the warm-up, left out).

  python3 tests/load/soak.py --minutes N [--daemon PATH] [--phases NAME,...]
"""

import argparse
import os
import random
import shlex
import sys
import threading
import time

import abuse
import traffic

SAMPLE_INTERVAL = 10.0
# Resident memory may grow this much from the first third of the run to the last (the lowest
# figure of each, so that a sample taken in the middle of a phase does not count as growth).
GROWTH_BOUND = 4 * 2**20
HOLDERS = 500
SLOW_STDERR_PACE = 0.2  # seconds between reads of 512 bytes: far slower than the warnings come


def log(text):
    print(text, file=sys.stderr, flush=True)


def run_sessions(daemon, stats, seconds, semicolons=False, workers=4):
    """Ordinary sessions on a few threads for `seconds`; wrong bytes count as wrong answers."""
    tallies = [traffic.Tally() for _ in range(workers)]
    deadline = time.monotonic() + seconds

    def work(i):
        rnd = random.Random(i * 7919 + int(time.monotonic()))
        n = 0
        while time.monotonic() < deadline:
            traffic.run_session(daemon.port, rnd, tallies[i], index=n, semicolons=semicolons)
            n += 1

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 60)
    total = traffic.Tally()
    for tally in tallies:
        total.add(tally)
    # Without faults nothing is cut short: a session that ends early is as wrong as wrong bytes.
    stats.add(answered=total.answers, wrong=total.wrong + total.cut)
    for sample in total.samples:
        stats.add(sample=("session",) + sample)
    return total


def phase_semicolons(daemon, stats, seconds):
    reader = daemon.stderr_reader
    reader.pace = SLOW_STDERR_PACE
    try:
        run_sessions(daemon, stats, seconds, semicolons=True)
    finally:
        reader.pace = 0.0


PHASES = [
    ("idle", lambda d, s: abuse.phase_idle(d, s, 1000)),
    ("churn", lambda d, s: abuse.phase_churn(d, s, 5.0)),
    ("pipelining", lambda d, s: run_sessions(d, s, 5.0)),
    ("slow", lambda d, s: abuse.phase_slow(d, s, 100)),
    ("heads", lambda d, s: abuse.phase_big(d, s, 50)),
    ("unread", lambda d, s: abuse.phase_unread(d, s, 10)),
    ("resets", lambda d, s: abuse.phase_resets(d, s, 200)),
    ("semicolons", lambda d, s: phase_semicolons(d, s, 5.0)),
]


class Sampler(threading.Thread):
    """Records (seconds since start, resident bytes, descriptors, threads) every SAMPLE_INTERVAL."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.daemon_process = daemon
        self.samples = []
        self.stop_event = threading.Event()
        self.started = time.monotonic()
        self.warmed_up = None  # when the first cycle of phases ended: each thread has its buffers by then
        self.start()

    def run(self):
        while not self.stop_event.wait(SAMPLE_INTERVAL):
            d = self.daemon_process
            if not d.running():
                return
            try:
                self.samples.append((time.monotonic() - self.started, d.status("VmRSS"), d.open_descriptors(),
                                     d.threads()))
            except OSError:
                return

    def finish(self):
        self.stop_event.set()
        self.join(30)


def hold(port, count):
    socks = []
    for i in range(count):
        s = abuse.connect(port, i)
        s.sendall(abuse.GET)
        if not abuse.is_ok(abuse.read_exact(s, abuse.OK_SIZE)):
            raise RuntimeError("a held connection got a wrong first answer")
        socks.append(s)
    return socks


def still_answering(socks):
    good = 0
    for s in socks:
        try:
            s.sendall(abuse.GET)
            if abuse.is_ok(abuse.read_exact(s, abuse.OK_SIZE)):
                good += 1
        except OSError:
            pass
    return good


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, required=True, help="how long to run")
    parser.add_argument("--daemon", help="command that starts the daemon (default: $KESTRIN_DAEMON or "
                                         "build/release/kestrin-daemon)")
    parser.add_argument("--phases", help="only these phases, comma-separated (default: all)")
    args = parser.parse_args()
    text = args.daemon or os.environ.get("KESTRIN_DAEMON") or os.path.join(abuse.ROOT, "build", "release",
                                                                           "kestrin-daemon")
    command = [os.path.abspath(a) if os.sep in a and not os.path.isabs(a) else a for a in shlex.split(text)]
    phases = PHASES
    if args.phases:
        wanted = args.phases.split(",")
        unknown = set(wanted) - {name for name, _ in PHASES}
        if unknown:
            parser.error("unknown phases: %s" % ", ".join(sorted(unknown)))
        phases = [(name, run) for name, run in PHASES if name in wanted]

    abuse.raise_open_files_limit()
    stats = abuse.Stats()
    daemon = abuse.Daemon(command, stderr_pipe=True)
    crashed = False
    cycles = 0
    counts = {name: 0 for name, _ in phases}
    try:
        holders = hold(daemon.port, HOLDERS)
        checker = abuse.Checker(daemon.port, stats, interval=0.1)
        sampler = Sampler(daemon)
        deadline = time.monotonic() + args.minutes * 60
        while time.monotonic() < deadline and not crashed:
            for name, run in phases:
                if time.monotonic() >= deadline:
                    break
                run(daemon, stats)
                counts[name] += 1
                if not daemon.running():
                    crashed = True
                    stats.lines.append("the daemon ENDED during %s: status %r" % (name, daemon.process.returncode))
                    break
            cycles += 1
            if cycles == 1:
                sampler.warmed_up = time.monotonic() - sampler.started
            del stats.lines[:]  # the phases' own figures; the soak reports its curve instead
        checker.finish()
        sampler.finish()
        answering = still_answering(holders) if not crashed else 0
        for s in holders:
            s.close()
        crashed = crashed or not daemon.running()
        stderr = daemon.stderr()
    finally:
        daemon.stop()

    samples = sampler.samples
    print("kestrin soak run, %.0f minutes, daemon %s" % (args.minutes, " ".join(command)))
    print("phases run: %s (%d cycles)" % (", ".join("%s %d" % item for item in counts.items()), cycles))
    print("%8s %10s %12s %8s" % ("minute", "RSS MiB", "descriptors", "threads"))
    step = max(1, len(samples) // 60)  # at most about 60 rows, evenly spread
    for t, rss, fds, threads in samples[::step]:
        print("%8.1f %10.1f %12d %8d" % (t / 60, rss / 2**20, fds, threads))
    growth = None
    # The first cycle is the warm-up: what it takes once (each thread's buffers, the allocator's
    # arenas) is not growth.
    steady = [s for s in samples if sampler.warmed_up is not None and s[0] >= sampler.warmed_up]
    if len(steady) >= 3:
        third = len(steady) // 3
        first = min(s[1] for s in steady[:third])
        last = min(s[1] for s in steady[-third:])
        growth = last - first
        print("resident memory after the first cycle, lowest in the first third %.1f MiB, in the last third "
              "%.1f MiB: growth %.1f MiB (bound %.0f MiB); highest %.1f MiB"
              % (first / 2**20, last / 2**20, growth / 2**20, GROWTH_BOUND / 2**20, max(s[1] for s in samples) / 2**20))
    kinds, dropped = traffic.sort_log(stderr, abuse.START_MESSAGE)
    if kinds[None]:
        stats.add(wrong=1, sample=("daemon stderr", kinds[None][:3]))
    print("checker: %d polls; requests answered: %d; wrong answers: %d; daemon crashes: %d"
          % (checker.polls, stats.answered, stats.wrong, 1 if crashed else 0))
    print("held all along: %d idle connections, %d still answering at the end" % (HOLDERS, answering))
    print("semicolon warnings written: %d; lines dropped while standard error was read slowly: %d (in %d reports); "
          "lines of other kinds: %d" % (len(kinds["semicolon"]), dropped, len(kinds["dropped"]), len(kinds[None])))
    for line in stats.lines:
        print(line)
    for sample in stats.wrong_samples:
        print("  wrong: %r" % (sample,))
    failed = crashed or stats.wrong or answering != HOLDERS or growth is None or growth > GROWTH_BOUND
    if growth is None:
        print("FAILED: too short a run for a growth figure (three samples after the first cycle, %.0f s apart)"
              % SAMPLE_INTERVAL)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
