"""A restart on the same port: the new process binds at once past what the old one left.

The old process is ended while keep-alive pollers are connected (its side of them is left in
FIN-WAIT-2) and after connections it closed itself (left in TIME_WAIT). The new one must bind at
its first try and answer; a port that another socket listens on must still fail at bind.

The Windows build runs these under Wine too, where they show the bind at the first try and the
bind failure, but not Windows' own rule that decides the first: wineserver makes every TCP socket
with Linux's SO_REUSEADDR set, so there TIME_WAIT never holds off a bind, whatever options the
program sets (the options are checked by the unit test of the listener's options instead).
"""

import errno
import os
import signal
import socket
import time
import unittest

from daemon_harness import (
    START_MESSAGE, check_log_line, connect, free_port, ipv6_available, start_daemon,
    system_texts_are_local)

GET_11 = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
GET_10 = b"GET / HTTP/1.0\r\n\r\n"
POLLERS = 10
CLOSED_BY_DAEMON = 100
ANSWER_WITHIN = 1.0


class RestartTest(unittest.TestCase):
    def start(self, port):
        daemon = start_daemon(b"port=%d\n" % port)
        self.addCleanup(daemon.stop)
        self.assertEqual(daemon.wait_started(), START_MESSAGE)
        return daemon

    def first_answer_within(self, port, seconds):
        """Seconds until a new connection is answered, polling every 10 ms; None past the bound."""
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            try:
                conn = connect(port)
            except OSError:
                time.sleep(0.01)
                continue
            try:
                conn.sendall(GET_11)
                if conn.read_response().status_line == b"HTTP/1.1 200 OK":
                    return time.monotonic() - began
            finally:
                conn.close()
        return None

    def leave_connections_behind(self, port):
        """Keep-alive pollers left open, and connections the daemon closed itself."""
        pollers = []
        for _ in range(POLLERS):
            conn = connect(port)
            self.addCleanup(conn.close)
            conn.sendall(GET_11)
            self.assertEqual(conn.read_response().status_line, b"HTTP/1.1 200 OK")
            pollers.append(conn)
        for _ in range(CLOSED_BY_DAEMON):
            conn = connect(port)
            try:
                conn.sendall(GET_10)
                self.assertEqual(conn.read_response().status_line, b"HTTP/1.0 200 OK")
                self.assertTrue(conn.is_closed(), "an HTTP/1.0 answer left the connection open")
            finally:
                conn.close()
        return pollers

    def test_started_again_at_once_binds_at_its_first_try(self):
        for name, signum in (("SIGTERM", signal.SIGTERM), ("SIGKILL", signal.SIGKILL)):
            with self.subTest(name):
                port = free_port()
                old = self.start(port)
                self.assertIsNotNone(self.first_answer_within(port, 10.0), "the first run never answered")
                self.leave_connections_behind(port)
                old.process.send_signal(signum)
                self.assertIsNotNone(old.wait_exit(), "the first run did not end")

                new = self.start(port)
                waited = self.first_answer_within(port, ANSWER_WITHIN)
                self.assertIsNotNone(waited, "no answer within %.1f s of the restart; stderr %r"
                                     % (ANSWER_WITHIN, new.stderr()))
                self.assertTrue(new.running(), "stderr %r" % new.stderr())
                self.assertEqual(new.stderr(), START_MESSAGE, "the bind was not the first try")


class PortHeldByAListenerTest(unittest.TestCase):
    """Address reuse never lets the daemon listen beside another listener of the port."""

    HOLDERS = (
        ("IPv6 with IPv4-mapped addresses", socket.AF_INET6, "::"),
        ("IPv4 alone", socket.AF_INET, "0.0.0.0"),
    )

    def test_start_fails_at_bind(self):
        for name, family, address in self.HOLDERS:
            for reuse in (0, 1):
                with self.subTest(name, holder_reuses_address=bool(reuse)):
                    if family == socket.AF_INET6 and not ipv6_available():
                        self.skipTest("no IPv6 on this host")
                    holder = socket.socket(family, socket.SOCK_STREAM)
                    self.addCleanup(holder.close)
                    if family == socket.AF_INET6:
                        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, reuse)
                    port = free_port(reserve=False)
                    holder.bind((address, port))
                    holder.listen(1)

                    daemon = start_daemon(b"port=%d\n" % port)
                    self.addCleanup(daemon.stop)
                    code = daemon.wait_exit()
                    self.assertEqual(code, 1, "stderr %r" % daemon.stderr())
                    err = daemon.stderr()
                    self.assertTrue(err.startswith(START_MESSAGE), "stderr %r" % err)
                    message = check_log_line(self, err[len(START_MESSAGE):])
                    prefix = b"listen tcp :%d: bind: " % port
                    self.assertTrue(message.startswith(prefix), "log message %r" % message)
                    if system_texts_are_local():
                        self.assertEqual(message[len(prefix):], os.strerror(errno.EADDRINUSE).encode())


if __name__ == "__main__":
    unittest.main()
