"""What peers receive from the running daemon: exact responses, connection handling, bad requests."""

import re
import socket
import threading
import time
import unittest

from daemon_harness import (
    DATE_PLACEHOLDER, SOCKET_TIMEOUT, Connection, DaemonPerClass, connect, ipv6_available, mask_date)

CONTENT_TYPE = b"Content-Type: text/plain; charset=utf-8\r\n"

BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\n" + CONTENT_TYPE + b"Connection: close\r\n\r\n"
               b"400 Bad Request")


def get(target=b"/", version=b"1.1", extra=b"", method=b"GET"):
    host = b"Host: localhost\r\n" if version == b"1.1" else b""
    return method + b" " + target + b" HTTP/" + version + b"\r\n" + host + extra + b"\r\n"


# The identification string is the same in every answer, so the first one seen fixes it.
_identification = []


class DaemonPerClassWithHelpers(DaemonPerClass):
    """The shared daemon, with helpers to talk to it."""

    def open(self, family=socket.AF_INET):
        conn = connect(self.port, family)
        self.addCleanup(conn.close)
        return conn

    def assertOk(self, response, version=b"1.1", connection=None, head=False):
        """Asserts the exact identification answer, Date aside."""
        block = (b"HTTP/" + version + b" 200 OK\r\nDate: " + DATE_PLACEHOLDER + b"\r\n"
                 b"Content-Length: 32\r\n" + CONTENT_TYPE)
        if connection is not None:
            block += b"Connection: " + connection + b"\r\n"
        block += b"\r\n"
        if not head:
            self.assertTrue(re.fullmatch(rb"[0-9a-f]{32}", response.body),
                            "body is not 32 lowercase hex digits: %r" % response.raw)
            if not _identification:
                _identification.append(response.body)
            block += _identification[0]
        self.assertEqual(mask_date(self, response.raw), block)

    def assertOpen(self, conn):
        self.assertFalse(conn.is_closed(0.3), "connection was closed")

    def assertClosed(self, conn):
        data, closed = conn.read_until_closed()
        self.assertEqual(data, b"", "unexpected bytes after the response")
        self.assertTrue(closed, "connection stayed open")


class IdentificationAnswerTest(DaemonPerClassWithHelpers):
    def test_any_path_gets_the_identification(self):
        for target in (b"/", b"/anything/deeper", b"/?a=1"):
            with self.subTest(target=target):
                conn = self.open()
                conn.sendall(get(target))
                self.assertOk(conn.read_response())
                self.assertOpen(conn)
                conn.sendall(get(b"/"))
                self.assertOk(conn.read_response())

    def test_head_has_length_and_no_body(self):
        conn = self.open()
        conn.sendall(get(method=b"HEAD"))
        self.assertOk(conn.read_response(no_body=True), head=True)
        # A body sent after HEAD would show up here in front of the next status line.
        conn.sendall(get())
        self.assertOk(conn.read_response())

    def test_ipv4_and_ipv6_clients(self):
        families = [socket.AF_INET] + ([socket.AF_INET6] if ipv6_available() else [])
        for family in families:
            with self.subTest(family=family.name):
                conn = self.open(family)
                conn.sendall(get())
                self.assertOk(conn.read_response())

    def test_pipelined_requests_are_answered_in_order(self):
        for count in (2, 10):
            with self.subTest(count=count):
                # HEAD in every third place makes a reordered answer visible.
                methods = [b"HEAD" if i % 3 == 1 else b"GET" for i in range(count)]
                conn = self.open()
                conn.sendall(b"".join(get(b"/p%d" % i, method=m) for i, m in enumerate(methods)))
                for method in methods:
                    head = method == b"HEAD"
                    self.assertOk(conn.read_response(no_body=head), head=head)
                self.assertOpen(conn)

    def test_pipelined_flood_read_late(self):
        # More answers than the socket buffers hold (8 MB against at most 4 MB that the system
        # buffers for a connection here): the daemon has to wait for room, keep the requests it
        # has not answered yet, and go on in order once the client reads again.
        count = 64000
        methods = [b"HEAD" if i % 7 == 3 else b"GET" for i in range(count)]
        requests = b"".join(get(b"/f%d" % i, method=m) for i, m in enumerate(methods))
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        sock.settimeout(SOCKET_TIMEOUT)
        sock.connect(("127.0.0.1", self.port))
        conn = Connection(sock)
        self.addCleanup(conn.close)
        sender = threading.Thread(target=conn.sendall, args=(requests,), daemon=True)
        sender.start()
        time.sleep(0.5)
        for method in methods:
            head = method == b"HEAD"
            self.assertOk(conn.read_response(no_body=head), head=head)
        sender.join(SOCKET_TIMEOUT)
        self.assertFalse(sender.is_alive(), "the requests were not all taken")
        self.assertOpen(conn)

    def test_request_sent_byte_by_byte(self):
        conn = self.open()
        for byte in get(b"/slow"):
            conn.sendall(bytes([byte]))
            time.sleep(0.002)
        self.assertOk(conn.read_response())


class ConnectionHandlingTest(DaemonPerClassWithHelpers):
    def test_http10_without_keep_alive_is_closed(self):
        conn = self.open()
        conn.sendall(get(version=b"1.0"))
        self.assertOk(conn.read_response(), version=b"1.0")
        self.assertClosed(conn)

    def test_http10_keep_alive_stays_open(self):
        for token in (b"keep-alive", b"Keep-Alive"):
            with self.subTest(token=token):
                conn = self.open()
                request = get(version=b"1.0", extra=b"Connection: " + token + b"\r\n")
                conn.sendall(request)
                self.assertOk(conn.read_response(), version=b"1.0", connection=b"keep-alive")
                self.assertOpen(conn)
                conn.sendall(request)
                self.assertOk(conn.read_response(), version=b"1.0", connection=b"keep-alive")
                self.assertOpen(conn)

    def test_http11_connection_close(self):
        for value in (b"close", b"CLOSE", b"foo, close"):
            with self.subTest(value=value):
                conn = self.open()
                conn.sendall(get(extra=b"Connection: " + value + b"\r\n"))
                self.assertOk(conn.read_response(), connection=b"close")
                self.assertClosed(conn)

    def test_post_body_then_next_request(self):
        headers = get(method=b"POST", extra=b"Content-Length: 5\r\n")
        follow = get(b"/next")
        # Not token bytes: a body left unread would turn the next request line into a bad one.
        body = b"{x:1}"
        cases = [
            ("body with headers", [headers + body, follow]),
            ("body after a pause", [headers, body, follow]),
            ("next request pipelined after body", [headers + body + follow]),
            ("body and next request after a pause", [headers, body + follow]),
            ("line ends before next request", [headers + body + b"\r\n" + follow]),
        ]
        for name, chunks in cases:
            with self.subTest(name):
                conn = self.open()
                for i, chunk in enumerate(chunks):
                    if i:
                        time.sleep(0.1)
                    conn.sendall(chunk)
                self.assertOk(conn.read_response())
                self.assertOk(conn.read_response())
                self.assertOpen(conn)

    def test_client_that_leaves_early_gets_nothing(self):
        conn = self.open()
        conn.close()

        conn = self.open()
        conn.sendall(b"GET / HTTP/1.1\r\nHo")
        conn.close()

        # Ending our side before any request: the server closes without a word.
        conn = self.open()
        conn.sock.shutdown(socket.SHUT_WR)
        self.assertClosed(conn)

        conn = self.open()
        conn.sendall(get())
        self.assertOk(conn.read_response())

    def test_unfinished_request_does_not_hold_up_others(self):
        stalled = self.open()
        stalled.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
        for _ in range(2):
            conn = self.open()
            conn.sendall(get())
            self.assertOk(conn.read_response())
        # The stalled request still completes once its header block ends.
        stalled.sendall(b"\r\n")
        self.assertOk(stalled.read_response())


# The malformed requests and the exact answers they get are cases of tests/cases/answers.json,
# which test_answers.py sends.
class BadRequestTest(DaemonPerClassWithHelpers):
    def assertRejected(self, request, expected):
        conn = self.open()
        conn.sendall(request)
        data, closed = conn.read_until_closed()
        self.assertEqual(data, expected)
        self.assertTrue(closed, "connection stayed open")

    def test_rejection_leaves_the_daemon_serving(self):
        self.assertRejected(b"GET /\r\n\r\n", BAD_REQUEST)
        conn = self.open()
        conn.sendall(get())
        self.assertOk(conn.read_response())


if __name__ == "__main__":
    unittest.main()
