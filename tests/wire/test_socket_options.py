"""Every connection the daemon accepts carries its TCP settings, whichever server accepted it.

The settings are read from the daemon's own socket for a connection: a copy of its descriptor,
taken with pidfd_getfd (Linux 5.6 and later, and the right to trace the daemon), so that a server
that never sets them, or sets them on a socket its connections do not inherit from, fails here.
Each connection is read after its first answer, and over IPv4 and IPv6 alike.
"""

import ctypes
import os
import re
import socket
import sys
import unittest

from daemon_harness import DaemonPerClass, connect, daemon_is_windows_build, ipv6_available, proc_available, \
    send_and_read

GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
KEEPALIVE_SECONDS = 15
SYS_PIDFD_GETFD = 438  # the same number on every architecture Linux has added it for


def _pidfd_getfd(pidfd, fd):
    libc = ctypes.CDLL(None, use_errno=True)
    result = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
    if result < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return result


def daemon_socket_for(pid, client_port):
    """A copy of the daemon's descriptor for its end of the connection from client_port."""
    inodes = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes[m.group(1)] = int(fd)
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[9] in inodes and int(cols[2].rsplit(":", 1)[1], 16) == client_port:
                    pidfd = os.pidfd_open(pid)
                    try:
                        return socket.socket(fileno=_pidfd_getfd(pidfd, inodes[cols[9]]))
                    finally:
                        os.close(pidfd)
    raise AssertionError("the daemon holds no socket for the connection from port %d" % client_port)


@unittest.skipUnless(sys.platform.startswith("linux") and proc_available() and hasattr(os, "pidfd_open")
                     and hasattr(socket, "TCP_USER_TIMEOUT"), "needs Linux's /proc and pidfd_getfd")
@unittest.skipIf(daemon_is_windows_build(), "the Windows program's sockets are held by Wine's server")
class AcceptedSocketOptionsTest(DaemonPerClass):
    def settings(self, family):
        conn = connect(self.port, family)
        self.addCleanup(conn.close)
        self.assertEqual(send_and_read(conn, GET).status_line, b"HTTP/1.1 200 OK")
        try:
            theirs = daemon_socket_for(self.daemon.pid, conn.sock.getsockname()[1])
        except PermissionError as error:
            self.skipTest("no right to copy the daemon's descriptors: %s" % error)
        with theirs:
            options = {name: theirs.getsockopt(level, option) for name, level, option in (
                ("no-delay", socket.IPPROTO_TCP, socket.TCP_NODELAY),
                ("keep-alive", socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                ("idle", socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                ("interval", socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                ("probes", socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
                ("user timeout", socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT))}
        return options

    def check(self, family):
        options = self.settings(family)
        self.assertNotEqual(options.pop("no-delay"), 0)
        self.assertNotEqual(options.pop("keep-alive"), 0)
        probes = options.pop("probes")
        # Unacknowledged data is given up on when an idle peer would be: 15 s to the first probe,
        # 15 s after each, with the probe count the connection uses.
        self.assertEqual(options, {"idle": KEEPALIVE_SECONDS, "interval": KEEPALIVE_SECONDS,
                                   "user timeout": (KEEPALIVE_SECONDS + probes * KEEPALIVE_SECONDS) * 1000})

    def test_an_ipv4_connection_gets_no_delay_keep_alive_and_the_unacknowledged_limit(self):
        self.check(socket.AF_INET)

    @unittest.skipUnless(ipv6_available(), "no IPv6 loopback here")
    def test_an_ipv6_connection_gets_them_too(self):
        self.check(socket.AF_INET6)


if __name__ == "__main__":
    unittest.main()
