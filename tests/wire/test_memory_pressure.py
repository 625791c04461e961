"""Long answers to slow readers under memory pressure: each arrives whole, or is refused first.

Three hundred clients with 4 KiB receive buffers each ask for a redirect of a 1 MB path (an
answer of 6,000,185 bytes: each quote of the path is %27 in the Location and the body) and
read nothing until all have asked: far more than the daemon's memory budget lets wait. Each
must then get either the whole 301, byte for byte, or the fixed 431 of a request over the
budget, and never the start of an answer that stops. Meanwhile a poller on a connection of its
own is answered, and the daemon's memory stays within its budget and what its loops hold
beyond it (the answer each is building).
"""

import os
import selectors
import socket
import threading
import time
import unittest

from daemon_harness import (
    DATE_PATTERN, START_MESSAGE, daemon_is_emulated, proc_available, start_serving_daemon, free_port)

CLIENTS = 300
# Under sanitizers, or an emulator, each answer takes the daemon several times as long to build:
# fewer clients, still asking for more than its budget can let wait at once.
SANITIZED_CLIENTS = 100
RECEIVE_BUFFER = 4096
QUOTES = 1000000
REQUEST = b"GET //" + b"'" * QUOTES + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
LOCATION = b"/" + b"%27" * QUOTES
BODY = b'<a href="' + LOCATION + b'">Moved Permanently</a>.\n\n'
DATE_MASK = b"<date>"
REDIRECT = (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + LOCATION
            + b"\r\nDate: " + DATE_MASK + b"\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
DATE_AT = REDIRECT.index(DATE_MASK)
OVER_BUDGET = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
POLL = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
IDENTIFICATION = b"1c23cf13c25e168d165c66b667c6a922"
POLL_INTERVAL = 0.1
# Bounds for a slow, shared machine and sanitizers; a run takes well under a minute.
SEND_TIMEOUT = 120.0
READ_TIMEOUT = 120.0
POLL_BOUND = 15.0
MIB = 2 ** 20
# What a loop holds beyond the budget while it builds one such answer: the location, the body,
# the response's copies of both and the formatted answer, about three times the answer, given
# back once the answer has been sent or kept (what is kept is charged).
BUILDING_FACTOR = 3


def memory_budget():
    """The daemon's budget, as it sizes it: an eighth of physical memory, within 16 and 256 MiB."""
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return min(max(physical // 8, 16 * MIB), 256 * MIB)


def status_bytes(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def carries_sanitizer(pid):
    """Sanitizers keep shadow memory and freed blocks of their own: resident memory means nothing."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return False
    return "libasan" in maps or "libtsan" in maps


class Reader:
    """One slow client: compares what arrives with the answer it turns out to be, as it arrives,
    without keeping it."""

    def __init__(self, sock):
        self.sock = sock
        self.received = 0
        self.expected = None  # REDIRECT or OVER_BUDGET, once the status code has arrived
        self.start = b""
        self.date = b""
        self.wrong = None  # the first difference, described
        self.closed = False

    def take(self, chunk):
        if self.expected is None:
            self.start += chunk
            if len(self.start) < 12:
                return
            self.expected = OVER_BUDGET if self.start.startswith(b"HTTP/1.1 431") else REDIRECT
            chunk, self.start = self.start, b""
        if self.wrong is not None:
            self.received += len(chunk)
            return
        self.compare(chunk)
        self.received += len(chunk)

    def compare(self, chunk):
        at = self.received
        if self.expected is OVER_BUDGET:
            if OVER_BUDGET[at:at + len(chunk)] != chunk:
                self.wrong = "431 differs at byte %d: %r" % (at, chunk[:80])
            return
        # The Date value (29 bytes) stands where the template has its placeholder.
        date_at = DATE_AT
        date_end = date_at + 29
        shift = 29 - len(DATE_MASK)
        end = at + len(chunk)
        if end <= date_at:
            same = REDIRECT[at:end] == chunk
        elif at >= date_end:
            same = REDIRECT[at - shift:end - shift] == chunk
        else:
            before = max(0, date_at - at)
            after = min(len(chunk), date_end - at)
            self.date += chunk[before:after]
            same = (REDIRECT[at:at + before] == chunk[:before]
                    and REDIRECT[date_end - shift:end - shift] == chunk[after:])
        if not same:
            self.wrong = "301 differs within bytes %d to %d" % (at, end)

    def whole(self):
        if self.expected is OVER_BUDGET:
            return self.received == len(OVER_BUDGET)
        return self.expected is REDIRECT and self.received == len(REDIRECT) + 29 - len(DATE_MASK)


class Poller(threading.Thread):
    """Asks for / on one keep-alive connection of its own, again and again, timing each answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.polls = 0
        self.slowest = 0.0
        self.failure = None
        self.start()

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=POLL_BOUND) as sock:
                while not self.stop.is_set():
                    started = time.monotonic()
                    sock.sendall(POLL)
                    answer = b""
                    while not answer.endswith(IDENTIFICATION):
                        chunk = sock.recv(4096)
                        if not chunk:
                            raise ConnectionError("closed after %r" % answer)
                        answer += chunk
                    self.slowest = max(self.slowest, time.monotonic() - started)
                    if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                        self.failure = "poll answered %r" % answer
                        return
                    self.polls += 1
                    self.stop.wait(POLL_INTERVAL)
        except OSError as error:
            self.failure = "poll failed after %d polls: %r" % (self.polls, error)


@unittest.skipUnless(proc_available(), "needs /proc for the daemon's memory")
class MemoryPressureTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.daemon = start_serving_daemon(self.port)
        self.addCleanup(self.daemon.stop)
        self.readers = []
        self.addCleanup(self.close_readers)

    def close_readers(self):
        for reader in self.readers:
            reader.sock.close()

    def ask(self, clients, in_flight):
        """Connects the slow clients one after another, each sending its whole request once fewer
        than in_flight answers are still to begin: building one takes the daemon a while, and a
        backlog of them on a loop would delay the poller there. Nothing is read."""
        deadline = time.monotonic() + SEND_TIMEOUT
        unstarted = selectors.DefaultSelector()
        for _ in range(clients):
            while len(unstarted.get_map()) >= in_flight:
                self.assertLess(time.monotonic(), deadline, "the answers took too long to begin")
                for key, _ in unstarted.select(timeout=0.5):
                    unstarted.unregister(key.fileobj)
            self.assertLess(time.monotonic(), deadline, "the requests took too long to send")
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Before connecting, so that the window the daemon sees is small from the start.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(SEND_TIMEOUT)
            sock.connect(("127.0.0.1", self.port))
            reader = Reader(sock)
            self.readers.append(reader)
            try:
                sock.sendall(REQUEST)
            except (BrokenPipeError, ConnectionResetError):
                continue  # a refusal that closed before the request was all sent; its answer is read below
            unstarted.register(sock, selectors.EVENT_READ)
        unstarted.close()

    def read_all(self):
        """Reads every answer to its end: a whole 301 (the connection stays open) or a close."""
        selector = selectors.DefaultSelector()
        for reader in self.readers:
            reader.sock.setblocking(False)
            selector.register(reader.sock, selectors.EVENT_READ, reader)
        left = len(self.readers)
        deadline = time.monotonic() + READ_TIMEOUT
        while left and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1.0):
                reader = key.data
                try:
                    chunk = reader.sock.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    reader.take(chunk)
                    if not reader.whole() or reader.expected is not REDIRECT:
                        continue
                else:
                    reader.closed = True
                selector.unregister(reader.sock)
                left -= 1
        selector.close()
        self.assertEqual(left, 0, "%d answers still arriving after %.0f s" % (left, READ_TIMEOUT))

    def test_each_long_answer_is_whole_or_refused_before_it_begins(self):
        self.assertEqual(len(REDIRECT) + 29 - len(DATE_MASK), 6000185)
        pid = self.daemon.pid
        measured = not carries_sanitizer(pid)
        clients = CLIENTS if measured and not daemon_is_emulated() else SANITIZED_CLIENTS
        loops = len(os.sched_getaffinity(pid))  # the daemon runs one per processor it may use
        start_rss = status_bytes(pid, "VmRSS")
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # VmHWM from here on; else since the start, which is small
        except OSError:
            pass
        poller = Poller(self.port)
        started = time.monotonic()
        try:
            self.ask(clients, loops)
            asked = time.monotonic() - started
            held_rss = status_bytes(pid, "VmRSS")
            self.read_all()
        finally:
            poller.stop.set()
            poller.join(timeout=10.0)
        took = time.monotonic() - started
        peak = status_bytes(pid, "VmHWM")

        whole = sum(1 for r in self.readers if r.expected is REDIRECT and r.whole() and r.wrong is None)
        refused = sum(1 for r in self.readers if r.expected is OVER_BUDGET and r.whole() and r.wrong is None)
        cut = [r for r in self.readers if not r.whole() or r.wrong is not None]
        print("\n%d slow clients x %d-byte answers: %d whole, %d refused with the 431, %d otherwise; "
              "asked in %.1f s, all read in %.1f s; daemon memory %.1f MiB at the start, %.1f MiB once all "
              "had asked, peak %.1f MiB (budget %.0f MiB, %d loops); %d polls, slowest %.3f s"
              % (clients, len(REDIRECT) + 29 - len(DATE_MASK), whole, refused, len(cut), asked, took,
                 start_rss / MIB, held_rss / MIB, peak / MIB, memory_budget() / MIB, loops, poller.polls,
                 poller.slowest))
        self.assertEqual(len(cut), 0, "answers cut or wrong: %s" % "; ".join(
            "%s after %d bytes%s" % ("431" if r.expected is OVER_BUDGET else "301" if r.expected else "?",
                                     r.received, ", " + r.wrong if r.wrong else "") for r in cut[:5]))
        self.assertGreater(whole, 0, "no long answer was sent at all")
        if clients == CLIENTS:  # far more than any budget, of 256 MiB at most, lets wait at once
            self.assertGreater(refused, 0, "the budget refused nothing: no pressure")
        for reader in self.readers:
            if reader.expected is REDIRECT:
                self.assertTrue(DATE_PATTERN.fullmatch(reader.date), reader.date)
            else:
                self.assertTrue(reader.closed, "a refusal left its connection open")
        self.assertIsNone(poller.failure)
        self.assertGreater(poller.polls, 0)
        self.assertLess(poller.slowest, POLL_BOUND)
        with self.subTest("the daemon's peak memory"):
            if daemon_is_emulated():
                self.skipTest("under qemu-user the process's memory is the emulator's too (the code it translates "
                              "as new paths run, its state for each thread): the native runs bound the daemon's")
            if measured:
                bound = start_rss + memory_budget() + loops * BUILDING_FACTOR * len(REDIRECT)
                self.assertLess(peak, bound, "daemon peak memory %.1f MiB, bound %.1f MiB" % (peak / MIB, bound / MIB))
        self.assertTrue(self.daemon.running())
        self.assertEqual(self.daemon.stderr(), START_MESSAGE)


if __name__ == "__main__":
    unittest.main()
