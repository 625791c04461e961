"""A daemon that runs out of descriptors: it must stay up, back off, log once and serve again.

The daemon runs under a limit of 64 open files (soft and hard alike, as it raises its soft
limit to the hard one at start), so a few dozen connections exhaust it.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from daemon_harness import (
    START_MESSAGE, DaemonHandle, command_is_wrapped, connect, connect_when_ready, daemon_command, free_port)

OPEN_FILES = 64
FLOOD = 100  # well past what 64 descriptors can hold
GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
OK_SIZE = len(b"HTTP/1.1 200 OK\r\nDate: \r\nContent-Length: 32\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n") + 29 + 32
OK = re.compile(rb"HTTP/1\.1 200 OK\r\nDate: [^\r\n]{29}\r\nContent-Length: 32\r\n"
                rb"Content-Type: text/plain; charset=utf-8\r\n\r\n[0-9a-f]{32}")
ACCEPT_ERROR = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: .*Too many open files.*\n")


def start_limited_daemon(port):
    workdir = tempfile.mkdtemp(prefix="kestrin-wire-")
    os.mkdir(os.path.join(workdir, "config"))
    with open(os.path.join(workdir, "config", "daemon.properties"), "wb") as f:
        f.write(b"port=%d\n" % port)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (OPEN_FILES, OPEN_FILES))

    try:
        process = subprocess.Popen(daemon_command(), cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
    except OSError:
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    return DaemonHandle(process, workdir)


def carries_ubsan(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return "libubsan" in f.read()
    except OSError:
        return False


def answered(conn, timeout):
    conn.sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < OK_SIZE:
            chunk = conn.sock.recv(OK_SIZE - len(data))
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return OK.fullmatch(data) is not None


@unittest.skipIf(command_is_wrapped(), "the descriptor limit would bind the launcher, not the daemon")
class DescriptorExhaustionTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.daemon = start_limited_daemon(self.port)
        self.addCleanup(self.daemon.stop)
        self.assertEqual(self.daemon.wait_started(), START_MESSAGE)
        connect_when_ready(self.port, daemon=self.daemon).close()
        # UndefinedBehaviorSanitizer checks a virtual call by probing memory through a pipe; with
        # no descriptor left the probe fails and it reports a bad object where there is none.
        if carries_ubsan(self.daemon.pid):
            self.skipTest("UndefinedBehaviorSanitizer cannot run out of descriptors")
        self.conns = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for conn in self.conns:
            conn.close()
        self.conns = []

    def flood(self):
        for _ in range(FLOOD):
            conn = connect(self.port)
            conn.sendall(GET)
            self.conns.append(conn)

    def assert_serves_again(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                conn = connect(self.port)
            except OSError:
                time.sleep(0.1)
                continue
            try:
                conn.sendall(GET)
                if answered(conn, 3):
                    return
            finally:
                conn.close()
        self.fail("not served again after the descriptors came free; stderr %r" % self.daemon.stderr())

    def log_lines(self):
        err = self.daemon.stderr()
        self.assertTrue(err.startswith(START_MESSAGE), err)
        lines = err[len(START_MESSAGE):].splitlines(keepends=True)
        for line in lines:
            self.assertRegex(line, ACCEPT_ERROR)
        return lines

    def test_flood_is_survived_and_served_again(self):
        self.flood()
        # The connections accepted before the descriptors ran out are served as usual.
        time.sleep(1.0)
        served = sum(answered(conn, 0.01) for conn in self.conns)
        self.assertGreater(served, 0)
        self.assertLess(served, FLOOD)
        self.assertTrue(self.daemon.running(), self.daemon.stderr())
        self.close_all()
        self.assert_serves_again()
        self.assertTrue(self.daemon.running())
        self.assertGreaterEqual(len(self.log_lines()), 1)

    # While the daemon stays short of descriptors, each descriptor that comes free lets one
    # accept through; that must not start a new episode and a new log line every time.
    def test_one_log_line_while_short_of_descriptors(self):
        self.flood()
        self.assertTrue(self.daemon.running())
        # Still short: connections come and go, a few at a time, for three seconds.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.conns.pop(0).close()
            conn = connect(self.port)
            conn.sendall(GET)
            self.conns.append(conn)
            time.sleep(0.02)
        self.close_all()
        self.assert_serves_again()
        self.assertEqual(len(self.log_lines()), 1, "log lines: %r" % self.log_lines()[:5])


if __name__ == "__main__":
    unittest.main()
