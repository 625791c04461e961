"""Many clients at once: every connection, on whichever event loop it lands, gets exact answers.

Fifty sockets send pipelined requests at the same moment, mixed with connections that the
daemon closes (HTTP/1.0, refused requests, oversized bodies) and with chunked bodies, so that
all event loops serve and close connections side by side. Under ThreadSanitizer any data race
between the loops is reported on the daemon's standard error, which must stay exactly the
start message.
"""

import os
import re
import socket
import threading
import time
import unittest

from daemon_harness import (
    DATE_PATTERN, DaemonPerClass, connect, proc_available)

IDENTIFICATION = b"1c23cf13c25e168d165c66b667c6a922"
CONTENT_TYPE = b"Content-Type: text/plain; charset=utf-8\r\n"
DATE_LINE = re.compile(rb"\r\nDate: ([^\r\n]*)\r\n")

CLIENTS = 50
ROUNDS = 3
PIPELINED = 20
JOIN_TIMEOUT = 120.0


def ok_answer(version=b"1.1", connection=None, head=False):
    block = b"HTTP/" + version + b" 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n" + CONTENT_TYPE
    if connection:
        block += b"Connection: " + connection + b"\r\n"
    return block + b"\r\n" + (b"" if head else IDENTIFICATION)


BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\n" + CONTENT_TYPE + b"Connection: close\r\n\r\n"
               b"400 Bad Request")


def request(target=b"/", method=b"GET", extra=b""):
    return method + b" " + target + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


def masked(raw):
    """raw with its one well-formed Date value replaced; None when there is not exactly one."""
    dates = DATE_LINE.findall(raw)
    if len(dates) != 1 or not DATE_PATTERN.fullmatch(dates[0]):
        return None
    return DATE_LINE.sub(b"\r\nDate: <date>\r\n", raw, count=1)


def thread_cpu_time(pid):
    """Nanoseconds on the CPU of each thread of pid, by thread id (Linux schedstat)."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                times[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return times


class ConcurrentClientsTest(DaemonPerClass):
    def run_clients(self, count, client):
        """Runs client(index) on count threads released at once; returns their failures."""
        failures = []
        lock = threading.Lock()
        start = threading.Barrier(count, timeout=30)

        def body(index):
            try:
                start.wait()
                client(index)
            except BaseException as e:  # every failure is reported, not just the first
                with lock:
                    failures.append("client %d: %r" % (index, e))

        threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + JOIN_TIMEOUT
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        stuck = sum(t.is_alive() for t in threads)
        if stuck:
            failures.append("%d clients still running after %ds" % (stuck, JOIN_TIMEOUT))
        return failures

    def expect(self, conn, expected, head=False):
        response = conn.read_response(no_body=head)
        got = masked(response.raw)
        if got != expected:
            raise AssertionError("expected %r, got %r" % (expected, response.raw))

    def test_pipelined_requests_on_many_connections_at_once(self):
        before = thread_cpu_time(self.daemon.pid) if proc_available() and os.path.exists("/proc/self/schedstat") else {}

        def client(index):
            conn = connect(self.port)
            try:
                for round_ in range(ROUNDS):
                    # HEAD in every fifth place: an answer out of order or cut short shows.
                    heads = [(i + index) % 5 == 0 for i in range(PIPELINED)]
                    conn.sendall(b"".join(request(b"/c%d/r%d/%d" % (index, round_, i),
                                                  method=b"HEAD" if h else b"GET")
                                          for i, h in enumerate(heads)))
                    for h in heads:
                        self.expect(conn, ok_answer(head=h), head=h)
            finally:
                conn.close()

        failures = self.run_clients(CLIENTS, client)
        self.assertEqual(failures, [])

        if before:
            # Every event loop took a share of the work, not just the accepting one.
            after = thread_cpu_time(self.daemon.pid)
            busy = [tid for tid, t in after.items() if t > before.get(tid, 0)]
            self.assertGreaterEqual(len(busy), min(2, os.cpu_count() or 1),
                                    "threads that worked: %r of %r" % (busy, after))

    def test_closing_and_reused_connections_side_by_side(self):
        chunked = (b"POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n")

        def client(index):
            kind = index % 5
            conn = connect(self.port)
            try:
                if kind == 0:
                    # HTTP/1.0 without keep-alive: answered, then closed by the daemon.
                    conn.sendall(b"GET /old HTTP/1.0\r\n\r\n")
                    self.expect(conn, ok_answer(version=b"1.0"))
                    if not conn.is_closed(5.0):
                        raise AssertionError("HTTP/1.0 connection stayed open")
                elif kind == 1:
                    # A refused request: the fixed answer, then the close.
                    conn.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\nBad Name: x\r\n\r\n")
                    data, closed = conn.read_until_closed(5.0)
                    if data != BAD_REQUEST.replace(b"400 Bad Request", b"400 Bad Request: invalid header name") or not closed:
                        raise AssertionError("refusal: %r closed=%r" % (data, closed))
                elif kind == 2:
                    # Chunked bodies, read and dropped, and the connection reused.
                    for _ in range(5):
                        conn.sendall(chunked + request(b"/after"))
                        self.expect(conn, ok_answer())
                        self.expect(conn, ok_answer())
                elif kind == 3:
                    # A body too large to drain: Connection: close, then the close.
                    conn.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300000\r\n\r\n"
                                 + b"x" * 1000)
                    self.expect(conn, ok_answer(connection=b"close"))
                    if not conn.is_closed(5.0):
                        raise AssertionError("connection with an undrained body stayed open")
                else:
                    # Connections opened and dropped by the client mid-request.
                    for _ in range(10):
                        other = connect(self.port)
                        other.sendall(b"GET /half HTTP/1.1\r\nHost: loc")
                        other.close()
                    conn.sendall(request(b"/still-there"))
                    self.expect(conn, ok_answer())
            finally:
                conn.close()

        failures = self.run_clients(CLIENTS, client)
        self.assertEqual(failures, [])
        # And the daemon still answers afterwards.
        conn = connect(self.port)
        try:
            conn.sendall(request())
            self.expect(conn, ok_answer())
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
