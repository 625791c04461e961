"""Every special answer of the daemon's HTTP server, byte for byte, over real sockets.

The cases are those of tests/cases/answers.json, which the unit tests feed to the HTTP exchange
too. Each is sent on a fresh connection. The answer must match exactly (Date values checked and
masked), and then the connection must be either still in use (a further request is answered)
or closed by the server.
"""

import re
import socket
import time
import unittest

import answer_cases
from daemon_harness import (
    DATE_PLACEHOLDER, LOG_STAMP, SEMICOLON_WARNING, SOCKET_TIMEOUT, START_MESSAGE, check_date, connect,
    free_port, start_serving_daemon)

D = DATE_PLACEHOLDER
ID = b"<id>"  # replaced by the identification string the first plain GET returned

ANSWERS = answer_cases.load(D, ID)


def get(target=b"/"):
    return b"GET " + target + b" HTTP/1.1\r\nHost: h\r\n\r\n"


OK = (b"HTTP/1.1 200 OK\r\nDate: " + D + b"\r\nContent-Length: 32\r\n"
      b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + ID)


_DATE_HEADER = re.compile(rb"\r\nDate: ([^\r\n]*)\r\n")


def _read_at_least(sock, size, timeout=SOCKET_TIMEOUT):
    """Reads until size bytes arrived, the stream ended or timeout passed; returns what came."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _peers_gone(socks, timeout=SOCKET_TIMEOUT):
    """Which sockets the server has closed altogether, not only on its sending side.

    A closed socket answers data with a reset, so a later send fails. All are probed
    together, so the servers' waits before closing overlap.
    """
    gone = set()
    deadline = time.monotonic() + timeout
    while len(gone) < len(socks) and time.monotonic() < deadline:
        for i, sock in enumerate(socks):
            if i in gone:
                continue
            try:
                sock.send(b"\r\n")
            except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
                gone.add(i)
        time.sleep(0.02)
    return [i in gone for i in range(len(socks))]


class AnswersTest(unittest.TestCase):
    maxDiff = None
    identification = None
    semicolon_requests = 0

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = start_serving_daemon(cls.port)
        try:
            conn = connect(cls.port)
            try:
                conn.sendall(get())
                body = conn.read_response().body
            finally:
                conn.close()
            if not re.fullmatch(rb"[0-9a-f]{32}", body):
                raise AssertionError("identification is not 32 lowercase hex digits: %r" % body)
            cls.identification = body
        except BaseException:
            cls.daemon.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.checkStillServing()
            # A late log line follows its response quickly; give it a moment to land.
            time.sleep(0.2)
            running = cls.daemon.running()
        finally:
            cls.daemon.stop()
        out, err = cls.daemon.stdout(), cls.daemon.stderr()
        expected_err = START_MESSAGE + b"(?:" + LOG_STAMP + re.escape(SEMICOLON_WARNING + b"\n") + b"){%d}" % (
            cls.semicolon_requests)
        if not running or out or not re.fullmatch(expected_err, err):
            raise AssertionError("daemon %s; stdout %r; stderr %r"
                                 % ("kept running" if running else "ended", out, err))

    @classmethod
    def checkStillServing(cls):
        conn = connect(cls.port)
        try:
            conn.sendall(get())
            answer = _read_at_least(conn.sock, len(cls.expand(OK)))
        finally:
            conn.close()
        masked = _DATE_HEADER.sub(b"\r\nDate: " + D + b"\r\n", answer)
        if masked != OK.replace(ID, cls.identification):
            raise AssertionError("daemon no longer answers a plain GET: %r" % answer)

    @classmethod
    def expand(cls, expected):
        """The expected bytes with the identification in place and a 29-byte stand-in per Date."""
        return expected.replace(ID, cls.identification).replace(D, b"x" * 29)

    def setUp(self):
        if not self.daemon.running():
            self.fail("daemon ended; stderr %r" % self.daemon.stderr())

    def open(self):
        conn = connect(self.port)
        self.addCleanup(conn.close)
        return conn

    def masked(self, raw):
        """raw with every Date value checked and replaced by the placeholder."""
        for value in _DATE_HEADER.findall(raw):
            check_date(self, value)
        return _DATE_HEADER.sub(b"\r\nDate: " + D + b"\r\n", raw)

    def assertAnswer(self, raw, expected):
        self.assertEqual(self.masked(raw), expected.replace(ID, self.identification),
                         "whole answer: %r" % raw)

    def assertStillOpen(self, conn):
        """A further request on the connection gets the plain answer, and nothing before it."""
        conn.sendall(get(b"/next"))
        self.assertAnswer(_read_at_least(conn.sock, len(self.expand(OK))), OK)

    def sendRequest(self, conn, case):
        try:
            conn.sendall(case.request)
        except (BrokenPipeError, ConnectionResetError):
            # A refused oversized request may be cut off while still being sent;
            # the answer already sent is still read below.
            if case.connection == "open":
                raise
        if case.end_input:
            conn.sock.shutdown(socket.SHUT_WR)

    def runCase(self, case):
        """Checks the answer and returns the connection if its full close is still to be seen."""
        conn = self.open()
        self.sendRequest(conn, case)
        if case.connection == "open":
            self.assertAnswer(_read_at_least(conn.sock, len(self.expand(case.expected))), case.expected)
            self.assertStillOpen(conn)
            return None
        data, closed = conn.read_until_closed()
        self.assertAnswer(data, case.expected)
        self.assertTrue(closed, "server did not end the connection after %r" % data)
        return None if case.end_input else conn

    def test_special_answers(self):
        closing = []
        for case in ANSWERS:
            with self.subTest(case.name):
                conn = self.runCase(case)
                if conn is not None:
                    closing.append((case, conn))
        gone = _peers_gone([conn.sock for _, conn in closing])
        for (case, _), closed in zip(closing, gone):
            with self.subTest(case.name):
                self.assertTrue(closed, "server ended its sending side but never closed the connection")

    def test_semicolon_in_query_logs_one_warning(self):
        before = len(self.daemon.stderr())
        conn = self.open()
        conn.sendall(get(b"/?a=1;b=2"))
        type(self).semicolon_requests += 1
        self.assertAnswer(_read_at_least(conn.sock, len(self.expand(OK))), OK)
        self.daemon.wait_stderr(lambda d: d.endswith(b"\n") and len(d) > before, timeout=SOCKET_TIMEOUT)
        # A second line, if one were written, would follow at once.
        time.sleep(0.2)
        new = self.daemon.stderr()[before:]
        self.assertRegex(new, b"\\A" + LOG_STAMP + re.escape(SEMICOLON_WARNING + b"\n") + b"\\Z")
        self.assertStillOpen(conn)


if __name__ == "__main__":
    unittest.main()
