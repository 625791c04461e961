"""Starts the real daemon in a scratch directory and speaks raw bytes to it.

Every wait here is bounded, so a hung or silent daemon fails a test instead of
stalling the run. Only the process started by a handle is ever signalled.
"""

import calendar
import email.utils
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

START_MESSAGE = b"The daemons have started successfully and are protecting the server.\n"
SOCKET_TIMEOUT = 5.0
# Generous: under Wine on a busy machine the listener can open seconds after the start message.
START_TIMEOUT = 30.0
EXIT_TIMEOUT = 10.0

_HERE = os.path.dirname(os.path.abspath(__file__))
_DEFAULT_DAEMON = os.path.normpath(os.path.join(_HERE, "..", "..", "build", "release", "kestrin-daemon"))


def daemon_command():
    """The command that starts the daemon, as an argument list."""
    text = os.environ.get("KESTRIN_DAEMON")
    if not text:
        return [_DEFAULT_DAEMON]
    args = shlex.split(text)
    # The daemon runs in a scratch directory, so a relative program path must be
    # pinned down against the directory the tests were started from.
    return [os.path.abspath(a) if os.sep in a and not os.path.isabs(a) else a for a in args]


def daemon_is_emulated():
    """True when the daemon is another architecture's program run by qemu-user (qemu-aarch64, say).

    The emulator runs it in its own process: the daemon's pid, descriptors and sockets are that
    process's, but so are the emulator's memory and threads."""
    args = daemon_command()
    return len(args) > 1 and os.path.basename(args[0]).startswith("qemu-")


def command_is_wrapped():
    """True when the daemon runs under a launcher (Wine, say), not as its own process.

    without_io_uring is not one: it sets up a system call filter and becomes the daemon; nor is
    qemu-user, in whose process the daemon runs."""
    args = daemon_command()
    return len(args) > 1 and os.path.basename(args[0]) != "without_io_uring" and not daemon_is_emulated()


def daemon_is_windows_build():
    """True when the daemon is the Windows program (run under Wine here): its error reasons are
    then the Windows system's words, and its sockets are held outside its own process."""
    return any(a.lower().endswith(".exe") for a in daemon_command())


def system_texts_are_local():
    """True when the daemon's system error texts are this host's C library's, as os.strerror gives."""
    return os.name == "posix" and not daemon_is_windows_build()


class _PipeReader(threading.Thread):
    """Drains one pipe into memory so the daemon never blocks on a full pipe."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self._pipe = pipe
        self._data = bytearray()
        self._eof = False
        self._cond = threading.Condition()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self._pipe.fileno(), 4096)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait_for(self, predicate, timeout):
        """Waits until predicate(data) holds or the pipe ends; returns the data."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(bytes(self._data)) and not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return bytes(self._data)

    def wait_eof(self, timeout):
        self.wait_for(lambda _: False, timeout)
        self.join(timeout=0.5)


class DaemonHandle:
    """One running daemon process in its own scratch working directory."""

    def __init__(self, process, workdir, read_stderr=True):
        self.process = process
        self.pid = process.pid
        self.workdir = workdir
        self._stdout = _PipeReader(process.stdout)
        self._stderr = _PipeReader(process.stderr) if read_stderr else None

    def start_reading_stderr(self):
        """For a daemon started with read_stderr=False: drain its standard error from now on."""
        if self._stderr is None and not self.process.stderr.closed:
            self._stderr = _PipeReader(self.process.stderr)

    def close_stderr(self):
        """For a daemon started with read_stderr=False: close the reading end, as a log reader
        that has gone would."""
        if self._stderr is None:
            self.process.stderr.close()

    def wait_started(self, timeout=START_TIMEOUT):
        """Waits for the start message (or an early exit); returns stderr so far."""
        return self._stderr.wait_for(lambda d: len(d) >= len(START_MESSAGE), timeout)

    def wait_stderr(self, predicate, timeout=START_TIMEOUT):
        return self._stderr.wait_for(predicate, timeout)

    def stderr(self):
        return self._stderr.data()

    def stdout(self):
        return self._stdout.data()

    def running(self):
        return self.process.poll() is None

    def what_became_of_it(self):
        """For a failure message: whether the daemon still runs, and its standard error so far
        (read now if the test left it unread)."""
        status = self.process.poll()
        state = "still running" if status is None else "ended with status %d" % status
        if self.process.stderr is None:
            return state
        self.start_reading_stderr()
        if self._stderr is None:
            return state
        err = self._stderr.wait_for(lambda _: False, 1.0 if status is not None else 0.2)
        return "%s, standard error %r" % (state, err[:2000])

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Returns the exit status, or None if the process is still running after timeout.

        Once it has exited, both pipes are drained to their end so stderr() is complete.
        """
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._stderr is not None:
            self._stderr.wait_eof(2.0)
        self._stdout.wait_eof(2.0)
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=3.0)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5.0)
        if self._stderr is not None:
            self._stderr.wait_eof(2.0)
        self._stdout.wait_eof(2.0)
        for pipe in (self.process.stdout, self.process.stderr):
            try:
                if pipe is not None:
                    pipe.close()
            except OSError:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)


def start_daemon(config_bytes=None, *, config_is_dir=False, no_config_dir=False, env=None, read_stderr=True,
                 stderr=None, preexec_fn=None, wrapper=()):
    """Starts the daemon in a fresh working directory.

    config_bytes: raw bytes of config/daemon.properties (an empty file if None).
    config_is_dir: make config/daemon.properties a directory instead.
    no_config_dir: leave the config directory out altogether.
    env: variables to add to the daemon's environment.
    read_stderr: False leaves its standard error unread (a pipe that fills) until the test
        calls start_reading_stderr or close_stderr.
    stderr: a file or descriptor to be its standard error instead of a pipe the handle reads.
    preexec_fn: run in the child before the daemon starts (a resource limit, say).
    wrapper: arguments put before the daemon's command (a namespace of its own, say).
    """
    workdir = tempfile.mkdtemp(prefix="kestrin-wire-")
    if not no_config_dir:
        config_dir = os.path.join(workdir, "config")
        os.mkdir(config_dir)
        path = os.path.join(config_dir, "daemon.properties")
        if config_is_dir:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(config_bytes if config_bytes is not None else b"")
    try:
        process = subprocess.Popen(
            list(wrapper) + daemon_command(), cwd=workdir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE if stderr is None else stderr,
            env=dict(os.environ, **env) if env else None, preexec_fn=preexec_fn)
    except OSError:
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    return DaemonHandle(process, workdir, read_stderr and stderr is None)


def ipv6_available():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# Ports free_port holds for a daemon still to bind them, by number.
_reserved_ports = {}


def free_port(reserve=True):
    """A TCP port free on every address, IPv6 and IPv4 alike.

    Reserved (the default), it stays bound to a socket of the harness until release_port or the
    end of the run, so that nothing else on the host is given it meanwhile: no other picker of a
    free port and no connection's local port. That socket binds without address reuse and turns
    it on only afterwards, and never listens; a daemon binds past it, as it binds past its own
    closed connections, and other listeners are still refused. A test that binds the port itself
    asks for it unreserved."""
    if ipv6_available():
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    if not reserve:
        s.close()
        return port
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    _reserved_ports[port] = s
    return port


def release_port(port):
    """Ends free_port's reservation of the port, once a daemon listens on it."""
    held = _reserved_ports.pop(port, None)
    if held is not None:
        held.close()


class Response:
    """One parsed HTTP response together with its exact bytes."""

    def __init__(self, raw, status_line, headers, body):
        self.raw = raw
        self.status_line = status_line
        self.headers = headers  # list of (name, value) byte pairs, in wire order
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def __repr__(self):
        return "Response(%r)" % (self.raw,)


class Connection:
    """A client socket with a read buffer, so pipelined responses can be taken one by one."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self, timeout=SOCKET_TIMEOUT):
        """Reads more bytes into the buffer; False on end of stream."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def _take_line_block(self):
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                return end + 4
            if not self._fill():
                raise AssertionError("connection ended inside a response header block; got %r" % bytes(self.buffer))

    def read_response(self, *, no_body=False):
        head_len = self._take_line_block()
        head = bytes(self.buffer[:head_len])
        lines = head[:-4].split(b"\r\n")
        status_line = lines[0]
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(b": ")
            if not sep:
                raise AssertionError("header line without ': ' in response: %r" % head)
            headers.append((name, value))
        length = None
        for name, value in headers:
            if name.lower() == b"content-length":
                length = int(value)
        if no_body:
            body_len = 0
        elif length is not None:
            while len(self.buffer) < head_len + length:
                if not self._fill():
                    raise AssertionError("connection ended inside a response body; got %r" % bytes(self.buffer))
            body_len = length
        else:
            # No length: the body runs to the end of the connection.
            while self._fill():
                pass
            body_len = len(self.buffer) - head_len
        raw = bytes(self.buffer[:head_len + body_len])
        del self.buffer[:head_len + body_len]
        return Response(raw, status_line, headers, raw[head_len:])

    def read_until_closed(self, timeout=SOCKET_TIMEOUT):
        """Everything up to the end of the stream; (bytes, closed)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                closed = False
                break
            try:
                if not self._fill(left):
                    closed = True
                    break
            except socket.timeout:
                closed = False
                break
        data = bytes(self.buffer)
        self.buffer.clear()
        return data, closed

    def is_closed(self, timeout=0.5):
        """True if the peer ended the stream within timeout; bytes that arrive stay buffered."""
        if self.buffer:
            return False
        try:
            return not self._fill(timeout)
        except socket.timeout:
            return False


def connect(port, family=socket.AF_INET):
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(SOCKET_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.connect((host, port))
    except OSError:
        sock.close()
        raise
    return Connection(sock)


def connect_when_ready(port, family=socket.AF_INET, timeout=START_TIMEOUT, *, daemon):
    """Connects, retrying briefly: the start message is written before the listener opens.

    It stops waiting once the daemon has ended, and a failure says what became of it: whether it
    still runs, its exit status, and what it wrote."""
    start = time.monotonic()
    while True:
        try:
            conn = connect(port, family)
            release_port(port)
            return conn
        except ConnectionRefusedError:
            waited = time.monotonic() - start
            if not daemon.running() or waited >= timeout:
                raise AssertionError("nothing listens on port %d after %.1f s: %s"
                                     % (port, waited, daemon.what_became_of_it())) from None
            time.sleep(0.05)


def send_and_read(conn, data, *, no_body=False):
    conn.sendall(data)
    return conn.read_response(no_body=no_body)


def read_response(conn, *, no_body=False):
    return conn.read_response(no_body=no_body)


def is_closed(conn, timeout=0.5):
    return conn.is_closed(timeout)


DATE_PATTERN = re.compile(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")
_DATE_LINE = re.compile(rb"\r\nDate: ([^\r\n]*)\r\n")
DATE_PLACEHOLDER = b"<date>"


def check_date(testcase, value, slack=5.0):
    """Asserts value is a well-formed IMF-fixdate close to now."""
    testcase.assertEqual(len(value), 29, "Date value %r is not 29 characters" % value)
    testcase.assertTrue(DATE_PATTERN.fullmatch(value), "Date value %r is not an IMF-fixdate" % value)
    parsed = email.utils.parsedate_tz(value.decode("ascii"))
    testcase.assertIsNotNone(parsed, "Date value %r does not parse" % value)
    stamp = calendar.timegm(parsed[:6])
    # Formatting the parsed instant back catches a wrong weekday or a bad name.
    testcase.assertEqual(email.utils.formatdate(stamp, usegmt=True).encode("ascii"), value)
    testcase.assertLess(abs(stamp - time.time()), slack, "Date %r is not now" % value)


def mask_date(testcase, raw):
    """Checks the one Date header of raw and returns raw with its value replaced by a placeholder."""
    found = _DATE_LINE.findall(raw)
    testcase.assertEqual(len(found), 1, "expected exactly one Date header in %r" % raw)
    check_date(testcase, found[0])
    return _DATE_LINE.sub(b"\r\nDate: " + DATE_PLACEHOLDER + b"\r\n", raw, count=1)


LOG_LINE = re.compile(rb"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([^\n]*)\n")
# A log line's stamp, as a pattern to put before a line's text.
LOG_STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
# The line logged once per request whose query holds a semicolon, without its newline.
SEMICOLON_WARNING = (b"http: URL query contains semicolon, which is no longer a supported separator; "
                     b"parts of the query may be stripped when parsed; "
                     b"see https://url.spec.whatwg.org/#application/x-www-form-urlencoded")


def check_log_line(testcase, line, slack=5.0, utc_offset=None):
    """Asserts line is one stamped log line in local time near now; returns its message.

    utc_offset: seconds east of UTC of the daemon's zone, when it differs from ours.
    """
    m = LOG_LINE.fullmatch(line)
    testcase.assertIsNotNone(m, "not a stamped log line: %r" % line)
    fields = [int(g) for g in m.groups()[:6]]
    if utc_offset is None:
        stamp = time.mktime(tuple(fields) + (0, 0, -1))
    else:
        stamp = calendar.timegm(tuple(fields)) - utc_offset
    testcase.assertLess(abs(stamp - time.time()), slack, "log stamp %r is not local time now" % line[:19])
    return m.group(7)


def listening_ports_of(pid):
    """Ports of TCP sockets in LISTEN state held by pid or its descendants (Linux /proc)."""
    pids = _process_tree(pid)
    inodes = set()
    for p in pids:
        fd_dir = "/proc/%d/fd" % p
        try:
            names = os.listdir(fd_dir)
        except OSError:
            continue
        for name in names:
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m:
                inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[3] == "0A" and cols[9] in inodes:
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def _process_tree(pid):
    found = [pid]
    i = 0
    while i < len(found) and i < 64:
        p = found[i]
        i += 1
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    found += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return found


def proc_available():
    return os.path.isdir("/proc/self/fd") and os.path.exists("/proc/net/tcp")


def start_serving_daemon(port):
    """Starts a daemon on the port and returns it once its start message is out and it accepts
    connections; stops it and raises when it does not get that far."""
    daemon = start_daemon(b"port=%d\n" % port)
    try:
        err = daemon.wait_started()
        if err != START_MESSAGE:
            raise AssertionError("daemon did not start: stderr %r" % err)
        connect_when_ready(port, daemon=daemon).close()
    except BaseException:
        daemon.stop()
        raise
    return daemon


class DaemonPerClass(unittest.TestCase):
    """One daemon for all tests of a class; when the class ends it must still run and have written
    nothing but its start message."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = start_serving_daemon(cls.port)

    @classmethod
    def tearDownClass(cls):
        # A late log line would follow the last response quickly; give it a moment to land.
        time.sleep(0.2)
        running = cls.daemon.running()
        cls.daemon.stop()
        out, err = cls.daemon.stdout(), cls.daemon.stderr()
        if not running or out or err != START_MESSAGE:
            raise AssertionError("daemon %s; stdout %r; stderr %r"
                                 % ("kept running" if running else "ended", out, err))

    def setUp(self):
        if not self.daemon.running():
            self.fail("daemon ended; stderr %r" % self.daemon.stderr())
