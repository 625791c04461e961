"""A connection the daemon closes with input still arriving is held at most half a second.

The daemon answers, ends its sending side and reads and drops what the peer still sends, so that
the answer is read before a reset can destroy it; a peer that sends without pause must not keep
it there. Here the peer keeps sending after the answer, and the daemon must have closed the
connection (the peer's sends fail on the reset a closed socket gives) well within a bound.
"""

import socket
import threading
import time
import unittest

from daemon_harness import DaemonPerClass, connect

# The daemon lingers 500 ms; the bound leaves room for a slow or loaded machine and for Wine.
CLOSE_BOUND = 5.0
# How long the peer keeps sending when the daemon never closes.
SEND_LIMIT = 15.0
CHUNK = b"x" * (1 << 20)


class Sender(threading.Thread):
    """Sends without pause until a send fails or SEND_LIMIT passes; records when it failed."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.failed_at = None
        self.sent = 0

    def run(self):
        deadline = time.monotonic() + SEND_LIMIT
        while time.monotonic() < deadline:
            try:
                self.sent += self.sock.send(CHUNK)
            except socket.timeout:
                continue
            except OSError:
                self.failed_at = time.monotonic()
                return


class LingerTest(DaemonPerClass):
    CASES = [
        # A refused request: the daemon answers 400 and closes.
        ("refused request", b"GET /\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
        # A body too large to read and drop: the daemon answers and closes.
        ("body too large", b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000\r\n\r\n",
         b"HTTP/1.1 200 OK"),
    ]

    def test_a_peer_that_keeps_sending_is_closed_in_bounded_time(self):
        for name, request, status_line in self.CASES:
            with self.subTest(name):
                conn = connect(self.port)
                self.addCleanup(conn.close)
                conn.sock.settimeout(1.0)
                conn.sendall(request)
                sender = Sender(conn.sock)
                sender.start()
                answer = conn.read_response(no_body=True)
                answered_at = time.monotonic()
                self.assertEqual(answer.status_line, status_line)
                sender.join(SEND_LIMIT + 5.0)
                self.assertIsNotNone(sender.failed_at,
                                     "the daemon still read after %.0f s (%d bytes sent)" % (SEND_LIMIT, sender.sent))
                self.assertLess(sender.failed_at - answered_at, CLOSE_BOUND,
                                "closed only %.1f s after the answer" % (sender.failed_at - answered_at))


if __name__ == "__main__":
    unittest.main()
