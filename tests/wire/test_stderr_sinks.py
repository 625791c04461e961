"""Standard error as operators leave it: a file under a size limit, a pipe already full at the
start, a file system that fills and gets space back, and a pipe a fast reader drains.

None of them may end the daemon, keep its listener shut or glue one line onto another, and a
reader that keeps reading loses nothing.
"""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from daemon_harness import (
    SEMICOLON_WARNING, START_MESSAGE, START_TIMEOUT, connect, connect_when_ready, daemon_is_emulated,
    daemon_is_windows_build, free_port, start_daemon)
from test_stderr_unread import DROPPED_LINE, SEMICOLON, WARNING_LINE, poll

WINDOWS_POSIX_ONLY = "the Windows program has no file-size signal nor a bound on its pipe writes"


def semicolon_requests(port, count, timeout=60.0):
    """Pipelines count semicolon requests on one connection (sent from a thread while the
    answers are read); returns how many were answered with the identification string."""
    conn = connect(port)
    try:
        sender = threading.Thread(target=conn.sendall, args=(SEMICOLON * count,), daemon=True)
        sender.start()
        answered = 0
        deadline = time.monotonic() + timeout
        while answered < count and time.monotonic() < deadline:
            if len(conn.read_response().body) == 32:
                answered += 1
        sender.join(timeout=10)
        return answered
    finally:
        conn.close()


def fragment_of_a_line(line):
    """True when line is the start of a warning or of a drop report (a line cut short and then
    ended on a line of its own)."""
    samples = (b"2026/12/17 20:10:53 " + SEMICOLON_WARNING,
               b"2026/12/17 20:10:53 log: 7 lines dropped while standard error was not taking them")
    patterns = (WARNING_LINE, DROPPED_LINE)
    for sample, pattern in zip(samples, patterns):
        if any(pattern.fullmatch(line + sample[cut:]) for cut in range(len(sample) + 1)):
            return True
    return False


class StderrSinkTest(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="kestrin-stderr-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def check_lines(self, data, allow_fragments):
        """Every line of data after the start message is whole: a warning, a drop report or
        (where allowed) a fragment standing alone. Returns (warnings, dropped, fragments)."""
        self.assertTrue(data.startswith(START_MESSAGE), data[:200])
        self.assertTrue(data.endswith(b"\n"), "the data ends inside a line: %r" % data[-200:])
        warnings = dropped = fragments = 0
        for line in data[len(START_MESSAGE):].split(b"\n")[:-1]:
            if WARNING_LINE.fullmatch(line):
                warnings += 1
            elif DROPPED_LINE.fullmatch(line):
                dropped += int(DROPPED_LINE.fullmatch(line).group(1))
            elif allow_fragments and fragment_of_a_line(line):
                fragments += 1
            else:
                self.fail("not a whole log line: %r" % line[:300])
        return warnings, dropped, fragments

    @unittest.skipIf(daemon_is_windows_build(), WINDOWS_POSIX_ONLY)
    def test_a_file_under_a_size_limit_holds_whole_lines_and_the_daemon_lives(self):
        path = os.path.join(self.scratch(), "stderr")
        limit = 4096
        with open(path, "wb") as log:
            port = free_port()
            daemon = start_daemon(b"port=%d\n" % port, stderr=log,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.addCleanup(daemon.stop)
        connect_when_ready(port, daemon=daemon).close()
        self.assertEqual(semicolon_requests(port, 100), 100)
        time.sleep(0.5)
        self.assertTrue(daemon.running(), "the daemon ended: %r" % daemon.process.returncode)
        conn = connect(port)
        self.addCleanup(conn.close)
        self.assertEqual(len(poll(conn)), 32)
        with open(path, "rb") as f:
            data = f.read()
        self.assertLessEqual(len(data), limit)
        warnings, _, _ = self.check_lines(data, allow_fragments=False)
        self.assertGreater(warnings, 0)
        self.assertLess(warnings, 100)

    @unittest.skipIf(daemon_is_windows_build(), WINDOWS_POSIX_ONLY)
    def test_a_pipe_full_at_the_start_keeps_no_listener_shut_and_its_start_message_comes_first(self):
        read_end, write_end = os.pipe()
        reader = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(reader.close)
        # Filled as a stalled collector's pipe is; the daemon gets it blocking, as it would.
        os.set_blocking(write_end, False)
        filler = bytearray()
        for chunk in (b"x" * 99 + b"\n", b"\n"):  # to the last byte: a short start message fits no more
            try:
                while True:
                    filler += chunk[:os.write(write_end, chunk)]
            except BlockingIOError:
                pass
        filled = len(filler)
        os.set_blocking(write_end, True)
        port = free_port()
        started = time.monotonic()
        try:
            daemon = start_daemon(b"port=%d\n" % port, stderr=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(daemon.stop)
        # A listener kept shut until the pipe is read never opens: the test reads it only later.
        conn = connect_when_ready(port, timeout=START_TIMEOUT if daemon_is_emulated() else 2.0, daemon=daemon)
        self.addCleanup(conn.close)
        with self.subTest("the listener opens within 2 s"):
            if daemon_is_emulated():
                self.skipTest("under qemu-user the 2 s hold the emulator's own start and its translation of "
                              "the daemon's start-up code, which on a busy machine take longer")
            self.assertLess(time.monotonic() - started, 2.0, "the listener opened late")
        for _ in range(3):
            self.assertEqual(len(poll(conn)), 32)
        conn.sendall(SEMICOLON)
        self.assertEqual(len(conn.read_response().body), 32)

        # Read: the filler, then the start message, then the warning.
        data = bytearray()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not WARNING_LINE.search(bytes(data[filled:])):
            data += reader.read(65536)
        self.assertEqual(bytes(data[:filled]), bytes(filler))
        self.check_lines(bytes(data[filled:]), allow_fragments=False)
        self.assertTrue(daemon.running())

    @unittest.skipIf(daemon_is_windows_build(), "the mount namespace is this test's own; Wine's shared server "
                     "process lives outside it")
    def test_a_file_system_that_fills_and_gets_space_back_glues_no_lines(self):
        where = self.scratch()
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        # A tmpfs of 16 KiB in a mount namespace of the daemon's own, half taken by a filler.
        mount = ('mount -t tmpfs -o size=16k kestrin-log "$0" && head -c 8192 /dev/zero > "$0/filler" '
                 '&& exec "$@" 2>"$0/stderr"')
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", mount, where, "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: %r" % probe.stderr[-200:])
        port = free_port()
        daemon = start_daemon(b"port=%d\n" % port, stderr=subprocess.DEVNULL,
                              wrapper=["unshare", "-m", "--propagation", "private", "sh", "-c", mount, where])
        self.addCleanup(daemon.stop)
        connect_when_ready(port, daemon=daemon).close()
        # The daemon's view of the directory, from outside its namespace.
        inside = "/proc/%d/root%s" % (daemon.pid, where)
        requests = 0
        for _ in range(5):
            requests += semicolon_requests(port, 40)
            time.sleep(0.2)
        os.unlink(os.path.join(inside, "filler"))
        for _ in range(3):
            requests += semicolon_requests(port, 10)
            time.sleep(0.3)
        with open(os.path.join(inside, "stderr"), "rb") as f:
            data = f.read()
        self.assertTrue(daemon.running())
        warnings, dropped, fragments = self.check_lines(data, allow_fragments=True)
        self.assertGreater(dropped, 0, "the file system never filled")
        self.assertGreater(warnings, 0)
        # Once space came back, the lines that waited were reported and later lines written.
        self.assertTrue(WARNING_LINE.fullmatch(data.rstrip(b"\n").rsplit(b"\n", 1)[-1]), data[-300:])
        self.assertLessEqual(fragments, dropped)

    def test_a_reader_that_keeps_reading_loses_no_line_of_a_burst(self):
        path = os.path.join(self.scratch(), "stderr")
        read_end, write_end = os.pipe()
        with open(path, "wb") as out:
            cat = subprocess.Popen(["cat"], stdin=read_end, stdout=out)
        os.close(read_end)
        self.addCleanup(cat.wait, 10)
        port = free_port()
        try:
            daemon = start_daemon(b"port=%d\n" % port, stderr=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(daemon.stop)
        connect_when_ready(port, daemon=daemon).close()
        requests = 20000
        self.assertEqual(semicolon_requests(port, requests), requests)

        def read():
            with open(path, "rb") as f:
                return f.read()

        deadline = time.monotonic() + 30
        while len(WARNING_LINE.findall(read())) < requests and time.monotonic() < deadline:
            time.sleep(0.2)
        warnings, dropped, _ = self.check_lines(read(), allow_fragments=False)
        self.assertEqual((warnings, dropped), (requests, 0))
        self.assertTrue(daemon.running())


if __name__ == "__main__":
    unittest.main()
