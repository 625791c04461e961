"""Standard error nobody reads: a pipe that fills, and a pipe whose reader has gone.

Clients that make the daemon log (a semicolon in the query brings one warning per request)
must not hold up the pollers, and a log reader that has gone must not end the daemon.
"""

import re
import socket
import threading
import time
import unittest

from daemon_harness import (
    LOG_STAMP, SEMICOLON_WARNING, START_MESSAGE, connect, connect_when_ready, free_port, start_daemon)

POLL = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
SEMICOLON = b"GET /?a;b HTTP/1.1\r\nHost: localhost\r\n\r\n"
WARNING_LINE = re.compile(LOG_STAMP + re.escape(SEMICOLON_WARNING))
DROPPED_LINE = re.compile(LOG_STAMP + rb"log: (\d+) lines? dropped while standard error was not taking them")

# A pipe holds 64 KiB and the queue 16,384 lines: this many warnings fill both, and more.
SEMICOLON_REQUESTS_PER_CLIENT = 10000
FLOODING_CLIENTS = 2
PIPELINE = 50
# A poller's usual wait for its answer, with room for a loaded machine.
POLL_TIMEOUT = 2.0


def poll(conn):
    """One request on an open connection; the answer's body, within POLL_TIMEOUT."""
    conn.sendall(POLL)
    conn.sock.settimeout(POLL_TIMEOUT)
    return conn.read_response().body


class Flood(threading.Thread):
    """A client that sends semicolon requests, PIPELINE at a time, and reads every answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answered = 0
        self.error = None
        self.start()

    def run(self):
        try:
            conn = connect(self.port)
            try:
                left = SEMICOLON_REQUESTS_PER_CLIENT
                while left > 0:
                    batch = min(PIPELINE, left)
                    conn.sendall(SEMICOLON * batch)
                    for _ in range(batch):
                        conn.read_response()
                        self.answered += 1
                    left -= batch
            finally:
                conn.close()
        except Exception as error:  # reported by the test
            self.error = error


class UnreadStderrTest(unittest.TestCase):
    def start(self):
        port = free_port()
        daemon = start_daemon(b"port=%d\n" % port, read_stderr=False)
        self.addCleanup(daemon.stop)
        conn = connect_when_ready(port, daemon=daemon)
        self.addCleanup(conn.close)
        self.assertEqual(len(poll(conn)), 32)
        return daemon, port

    def test_pollers_are_answered_while_a_full_pipe_stalls_the_log(self):
        daemon, port = self.start()
        first = connect(port)
        self.addCleanup(first.close)
        identification = poll(first)
        holders = [connect(port) for _ in range(10)]
        for conn in holders:
            self.addCleanup(conn.close)
            self.assertEqual(poll(conn), identification)

        floods = [Flood(port) for _ in range(FLOODING_CLIENTS)]
        try:
            # While the floods run (and after the pipe has filled), every poller is answered.
            rounds = 0
            while any(f.is_alive() for f in floods) or rounds < 3:
                for conn in holders:
                    self.assertEqual(poll(conn), identification, "an open keep-alive poller waited")
                for _ in range(5):
                    fresh = connect(port)
                    try:
                        self.assertEqual(poll(fresh), identification, "a new poller waited")
                    finally:
                        fresh.close()
                rounds += 1
                if rounds > 200:
                    break
        finally:
            for f in floods:
                f.join(timeout=60)
        for f in floods:
            self.assertIsNone(f.error, "a flooding client failed: %r" % f.error)
            self.assertEqual(f.answered, SEMICOLON_REQUESTS_PER_CLIENT)
        self.assertTrue(daemon.running())
        requests = FLOODING_CLIENTS * SEMICOLON_REQUESTS_PER_CLIENT

        # Read again: every line that arrives is whole, and what was dropped is reported in one line.
        daemon.start_reading_stderr()

        def accounted(data):
            warnings = len(WARNING_LINE.findall(data))
            dropped = sum(int(n) for n in DROPPED_LINE.findall(data))
            return warnings + dropped >= requests

        err = daemon.wait_stderr(accounted, timeout=30)
        self.assertTrue(err.startswith(START_MESSAGE), err[:200])
        lines = err[len(START_MESSAGE):].split(b"\n")
        self.assertEqual(lines[-1], b"", "the last line is cut short")
        reports = []
        warnings = 0
        for line in lines[:-1]:
            if WARNING_LINE.fullmatch(line):
                warnings += 1
                continue
            report = DROPPED_LINE.fullmatch(line)
            self.assertIsNotNone(report, "not a whole log line: %r" % line[:300])
            reports.append(int(report.group(1)))
        self.assertEqual(len(reports), 1, "the dropped lines are reported in one line: %r" % reports)
        self.assertGreater(reports[0], 0)
        self.assertGreater(warnings, 0)
        self.assertEqual(warnings + reports[0], requests)
        self.assertTrue(daemon.running())

    def test_a_closed_pipe_is_no_death(self):
        daemon, port = self.start()
        daemon.close_stderr()
        conn = connect(port)
        self.addCleanup(conn.close)
        conn.sendall(SEMICOLON)
        self.assertEqual(len(conn.read_response().body), 32)
        time.sleep(1.0)
        self.assertTrue(daemon.running(), "the daemon ended after writing to a closed pipe: %r"
                        % daemon.process.returncode)
        # It still answers, on that connection, on a new one, and with more warnings to drop.
        conn.sendall(SEMICOLON + POLL)
        self.assertEqual(len(conn.read_response().body), 32)
        self.assertEqual(len(conn.read_response().body), 32)
        fresh = connect(port)
        self.addCleanup(fresh.close)
        self.assertEqual(len(poll(fresh)), 32)
        self.assertTrue(daemon.running())


if __name__ == "__main__":
    unittest.main()
