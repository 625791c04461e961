"""Connections their peers reset: before the daemon accepts them, in the middle of a request, in
the middle of an answer and while the daemon lingers after a refusal; and a burst of connects
held open at once. Whatever a peer does to its own connection is that connection's failure: the
daemon must serve on, answer an ordinary request exactly after each burst, and write nothing.
"""

import random
import socket
import struct
import unittest

from daemon_harness import START_MESSAGE, DaemonPerClass, connect, mask_date

GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
EXACT_OK = (b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n\r\n1c23cf13c25e168d165c66b667c6a922")
# A few hundred connects, as a scanner or an impatient poller makes them.
BURST = 300
REQUESTS = [
    GET,
    b"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" + b"b" * 5000,
    b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + b"c" * 1024 + b"\r\n0\r\n\r\n",
    b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nX-Long: " + b"v" * 3000 + b"\r\n\r\n",
]


def reset_close(sock):
    """Closes with a reset rather than an orderly end (linger on, time 0)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def raw_connect(port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(5.0)
    if receive_buffer:
        # Set before connecting, so the window the daemon sees stays small.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    try:
        sock.connect(("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    return sock


class ResetTest(DaemonPerClass):
    def assertStillAnswersExactly(self):
        self.assertTrue(self.daemon.running(), "daemon ended; stderr %r" % self.daemon.stderr())
        conn = connect(self.port)
        try:
            conn.sendall(GET)
            self.assertEqual(mask_date(self, conn.read_response().raw), EXACT_OK)
        finally:
            conn.close()
        self.assertEqual(self.daemon.stderr(), START_MESSAGE)

    def test_reset_before_accept(self):
        for _ in range(BURST):
            reset_close(raw_connect(self.port))
        self.assertStillAnswersExactly()

    def test_reset_inside_a_request(self):
        rnd = random.Random(17)
        for n in range(BURST // 2):
            request = REQUESTS[n % len(REQUESTS)]
            sock = raw_connect(self.port)
            # Anywhere in the request line, the header block or the body, never all of it.
            sock.sendall(request[:rnd.randrange(1, len(request))])
            reset_close(sock)
        self.assertStillAnswersExactly()

    def test_reset_inside_an_answer(self):
        pipelined = GET * 1000  # about 130 KiB of answers, far more than the small window takes
        rnd = random.Random(18)
        for _ in range(BURST // 3):
            sock = raw_connect(self.port, receive_buffer=4096)
            sock.sendall(pipelined)
            # The daemon is writing: take a little of it, then reset the rest.
            sock.recv(rnd.randint(1, 4096))
            reset_close(sock)
        self.assertStillAnswersExactly()

    def test_reset_while_the_daemon_lingers(self):
        for _ in range(BURST // 3):
            sock = raw_connect(self.port)
            # Refused at once; the rest arrives while the daemon waits for the peer to read.
            sock.sendall(b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n" + b"junk" * 1000)
            reset_close(sock)
        self.assertStillAnswersExactly()

    def test_burst_of_connects_is_accepted(self):
        conns = []
        try:
            # All of them connect before any sends: the backlog and the accepts take them all.
            for _ in range(BURST):
                conns.append(connect(self.port))
            for conn in conns:
                conn.sendall(GET)
            for conn in conns:
                self.assertEqual(mask_date(self, conn.read_response().raw), EXACT_OK)
        finally:
            for conn in conns:
                conn.close()
        self.assertStillAnswersExactly()


if __name__ == "__main__":
    unittest.main()
