"""Start-up of the real daemon: the start message, configuration failures and the port text."""

import ctypes
import errno
import os
import socket
import time
import unittest

from daemon_harness import (
    START_MESSAGE, check_log_line, command_is_wrapped, connect, connect_when_ready,
    daemon_is_windows_build, free_port, ipv6_available, listening_ports_of, proc_available,
    start_daemon, system_texts_are_local)

GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


class StartupTestCase(unittest.TestCase):
    def start(self, config_bytes=None, **kwargs):
        daemon = start_daemon(config_bytes, **kwargs)
        self.addCleanup(daemon.stop)
        return daemon

    def assertAnswersOn(self, port, family=socket.AF_INET, *, daemon):
        conn = connect_when_ready(port, family, daemon=daemon)
        self.addCleanup(conn.close)
        conn.sendall(GET)
        response = conn.read_response()
        self.assertEqual(response.status_line, b"HTTP/1.1 200 OK")
        self.assertRegex(response.body, rb"\A[0-9a-f]{32}\Z")

    def assertStartedAndRunning(self, daemon):
        err = daemon.wait_started()
        self.assertEqual(err, START_MESSAGE)
        self.assertTrue(daemon.running(), "daemon ended; stderr %r" % daemon.stderr())

    def assertFailsAfterStart(self, daemon, status, utc_offset=None):
        """Waits for exit; returns the message of the one log line after the start message."""
        code = daemon.wait_exit()
        self.assertIsNotNone(code, "daemon still running; stderr %r" % daemon.stderr())
        err = daemon.stderr()
        self.assertTrue(err.startswith(START_MESSAGE), "stderr %r" % err)
        rest = err[len(START_MESSAGE):]
        self.assertEqual(rest.count(b"\n"), 1, "expected one log line after the start message: %r" % rest)
        message = check_log_line(self, rest, utc_offset=utc_offset)
        self.assertEqual(code, status, "stderr %r" % err)
        self.assertEqual(daemon.stdout(), b"")
        return message

    def assertSystemReason(self, text, prefix, posix_errno):
        """text is prefix and then the system's message for the error.

        Where the daemon's texts come from this host's C library the message must be exactly
        its text for posix_errno; elsewhere (the Windows build) only its form is known.
        """
        self.assertTrue(text.startswith(prefix), "%r does not begin with %r" % (text, prefix))
        reason = text[len(prefix):]
        if system_texts_are_local():
            self.assertEqual(reason, os.strerror(posix_errno).encode())
            return
        self.assertGreater(len(reason), 0, "no system message in %r" % text)
        self.assertNotRegex(reason, rb"[\r\n]", "system message keeps a line end: %r" % text)
        self.assertNotRegex(reason, rb"\A(?:error|errno) -?\d+\Z", "the system's message is missing: %r" % text)


class StartMessageTest(StartupTestCase):
    def test_start_message_is_exact_and_first(self):
        port = free_port()
        daemon = self.start(b"port=%d\n" % port)
        self.assertStartedAndRunning(daemon)
        self.assertEqual(len(START_MESSAGE), 69)
        self.assertAnswersOn(port, daemon=daemon)
        # Serving a request adds nothing to either stream.
        time.sleep(0.2)
        self.assertEqual(daemon.stderr(), START_MESSAGE)
        self.assertEqual(daemon.stdout(), b"")


class ConfigurationFailureTest(StartupTestCase):
    def assertPanics(self, daemon, prefix, posix_errno):
        code = daemon.wait_exit()
        self.assertIsNotNone(code, "daemon still running; stderr %r" % daemon.stderr())
        err = daemon.stderr()
        first_line = err.split(b"\n", 1)[0]
        self.assertSystemReason(first_line, prefix, posix_errno)
        self.assertNotIn(START_MESSAGE, err)
        self.assertEqual(code, 2, "stderr %r" % err)
        self.assertEqual(daemon.stdout(), b"")

    def test_missing_config_directory(self):
        daemon = self.start(no_config_dir=True)
        self.assertPanics(daemon, b"panic: open ./config/daemon.properties: ", errno.ENOENT)

    def test_config_file_is_a_directory(self):
        daemon = self.start(config_is_dir=True)
        self.assertPanics(daemon, b"panic: read ./config/daemon.properties: ", errno.EISDIR)


class PortTextTest(StartupTestCase):
    def test_plain_port_answers_ipv4_and_ipv6(self):
        port = free_port()
        daemon = self.start(b"port=%d\n" % port)
        self.assertStartedAndRunning(daemon)
        self.assertAnswersOn(port, socket.AF_INET, daemon=daemon)
        if ipv6_available():
            self.assertAnswersOn(port, socket.AF_INET6, daemon=daemon)

    def test_blanks_inside_the_port_are_removed(self):
        port = free_port()
        digits = b"%d" % port
        daemon = self.start(b"port=" + digits[:3] + b" " + digits[3:] + b"\n")
        self.assertStartedAndRunning(daemon)
        self.assertAnswersOn(port, daemon=daemon)

    def test_leading_zero(self):
        port = free_port()
        daemon = self.start(b"port=0%d\n" % port)
        self.assertStartedAndRunning(daemon)
        self.assertAnswersOn(port, daemon=daemon)

    def test_port_above_range(self):
        daemon = self.start(b"port=70000\n")
        message = self.assertFailsAfterStart(daemon, 1)
        self.assertEqual(message, b"listen tcp: address 70000: invalid port")

    def test_log_stamp_follows_the_time_zone(self):
        # A fixed-offset zone far from ours shows a stamp taken in UTC or in the wrong zone.
        offset = 5 * 3600 + 30 * 60 if time.localtime().tm_gmtoff != 19800 else -7 * 3600
        sign = "-" if offset > 0 else "+"
        zones = [
            # The POSIX form, which the C library and the Windows C runtime both read.
            ("KST%s%02d:%02d" % (sign, abs(offset) // 3600, abs(offset) % 3600 // 60)),
            # A zone file's name: the Windows C runtime reads it as UTC, but under Wine it sets
            # the zone that Windows reports (as the host's zone does), which the stamp follows.
            ("Asia/Kolkata" if offset > 0 else "America/Phoenix"),
        ]
        for zone in zones:
            with self.subTest(zone):
                if "/" in zone and not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
                    self.skipTest("no zone file for %s (Debian package tzdata)" % zone)
                daemon = self.start(b"port=70000\n", env={"TZ": zone})
                message = self.assertFailsAfterStart(daemon, 1, utc_offset=offset)
                self.assertEqual(message, b"listen tcp: address 70000: invalid port")

    def test_tab_inside_digits_is_a_service_name(self):
        digits = b"%d" % free_port()
        text = digits[:2] + b"\t" + digits[2:]
        daemon = self.start(b"port=" + text + b"\n")
        message = self.assertFailsAfterStart(daemon, 1)
        prefix = b"listen tcp: lookup tcp/" + text + b": "
        self.assertTrue(message.startswith(prefix), "log message %r" % message)
        self.assertGreater(len(message), len(prefix), "no cause in %r" % message)

    def test_port_in_use(self):
        # Held on every address as we would hold it, or on one loopback address only: a program
        # that holds 127.0.0.1 on the port takes it from the daemon's wildcard listener too.
        for holder_address in ("wildcard", "127.0.0.1"):
            with self.subTest(holder_address):
                port = free_port(reserve=False)
                holder = self._hold_port(port, holder_address)
                self.addCleanup(holder.close)
                daemon = self.start(b"port=%d\n" % port)
                message = self.assertFailsAfterStart(daemon, 1)
                self.assertSystemReason(message, b"listen tcp :%d: bind: " % port, errno.EADDRINUSE)

    @staticmethod
    def _hold_port(port, address):
        if address != "wildcard":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((address, port))
        elif ipv6_available():
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("0.0.0.0", port))
        s.listen(1)
        return s


@unittest.skipUnless(proc_available(), "needs /proc to find the port the system picked")
@unittest.skipIf(daemon_is_windows_build(),
                 "under Wine the listening socket is held by wineserver, so /proc does not show the daemon's port")
class SystemPickedPortTest(StartupTestCase):
    def assertServesOnPickedPort(self, daemon):
        self.assertStartedAndRunning(daemon)
        ports = set()
        deadline = time.monotonic() + 5.0
        while not ports and time.monotonic() < deadline:
            ports = listening_ports_of(daemon.pid)
            if not ports:
                time.sleep(0.05)
        if not ports and command_is_wrapped():
            self.skipTest("the launcher hides the daemon's sockets")
        self.assertEqual(len(ports), 1, "listening ports %r" % ports)
        port = ports.pop()
        self.assertNotEqual(port, 0)
        self.assertAnswersOn(port, daemon=daemon)
        return port

    def test_missing_port_key(self):
        daemon = self.start(b"other=1\n")
        self.assertServesOnPickedPort(daemon)

    def test_byte_order_mark_hides_the_port_key(self):
        configured = free_port()
        daemon = self.start(b"\xef\xbb\xbfport=%d\n" % configured)
        picked = self.assertServesOnPickedPort(daemon)
        self.assertNotEqual(picked, configured)
        with self.assertRaises(ConnectionRefusedError):
            connect(configured).close()


def system_offers_io_uring():
    """True when this process may set up an io_uring (the kernel has it and nothing refuses it)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
        fd = libc.syscall(425, 1, params)  # io_uring_setup on x86-64
    except (OSError, AttributeError):
        return False
    if fd < 0:
        return False
    os.close(fd)
    return True


def io_uring_descriptors(pid):
    rings = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[io_uring]":
                rings.append(fd)
        except OSError:
            continue
    return rings


# KESTRIN_IO_URING is set by the build for the epoll server: "offered" for the plain runs,
# "refused" where the daemon runs under a filter that refuses io_uring.
@unittest.skipUnless(os.environ.get("KESTRIN_IO_URING") in ("offered", "refused") and proc_available(),
                     "only the epoll server batches through io_uring")
class TransferRingTest(StartupTestCase):
    def test_batches_through_io_uring_only_where_the_system_allows(self):
        port = free_port()
        daemon = self.start(b"port=%d\n" % port)
        self.assertStartedAndRunning(daemon)
        self.assertAnswersOn(port, daemon=daemon)
        rings = io_uring_descriptors(daemon.pid)
        if os.environ["KESTRIN_IO_URING"] == "refused" or not system_offers_io_uring():
            # Refused, the daemon serves all the same, reading and sending directly.
            self.assertEqual(rings, [])
        else:
            # One ring for each event loop, one loop per processor the daemon may use.
            self.assertEqual(len(rings), len(os.sched_getaffinity(daemon.pid)), "rings %r" % rings)


if __name__ == "__main__":
    unittest.main()
