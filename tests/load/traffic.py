"""Ordinary mixed traffic for the long and the faulty runs (soak.py, tests/faults/run.py).

A session is one connection carrying a few requests of the daemon's usual kinds, sent one at a
time or pipelined, with the exact answers they must get. Whatever arrives is held to those
answers: a connection may end early (a fault ended it, or it was meant to end), but every byte
that arrives must be the byte expected there.
"""

import re

import abuse
from abuse import IDENTIFICATION

STAND_IN = b"x" * 29  # where a Date value goes in an expected answer
DATE_VALUE = re.compile(rb"(?<=\r\nDate: )[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT(?=\r\n)")
TEXT = b"Content-Type: text/plain; charset=utf-8\r\n"


def ok(version=b"1.1", connection=None, body=True):
    head = b"HTTP/" + version + b" 200 OK\r\nDate: " + STAND_IN + b"\r\nContent-Length: 32\r\n" + TEXT
    if connection:
        head += b"Connection: " + connection + b"\r\n"
    return head + b"\r\n" + (IDENTIFICATION if body else b"")


def moved(location):
    body = b'<a href="' + location + b'">Moved Permanently</a>.\n\n'
    return (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
            b"\r\nDate: " + STAND_IN + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def get(target=b"/", extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


# (name, request, answer, whether the connection ends after it)
REQUESTS = [
    ("get", get(b"/poll"), ok(), False),
    ("head", b"HEAD /h HTTP/1.1\r\nHost: localhost\r\n\r\n", ok(body=False), False),
    ("redirect", get(b"//a/./b?q=1"), moved(b"/a/b?q=1"), False),
    ("post", b"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world", ok(), False),
    ("chunked", b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: x\r\n\r\n",
     ok(), False),
    ("http10 keep-alive", b"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ok(b"1.0", b"keep-alive"), False),
    ("close", get(b"/bye", b"Connection: close\r\n"), ok(connection=b"close"), True),
]
SEMICOLON = ("semicolon", get(b"/?a=1;b=2"), ok(), False)


# The lines the daemon writes while serving, after its start message; a line of any other kind,
# or a part of one, is a fault.
_STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LOG_LINES = {
    "accept shortage": re.compile(_STAMP + rb"http: Accept error: accept tcp \[::\]:\d+: accept: [^\n]*; "
                                  rb"retrying in \d+ms"),
    "semicolon": re.compile(_STAMP + rb"http: URL query contains semicolon, which is no longer a supported "
                            rb"separator; parts of the query may be stripped when parsed; "
                            rb"see https://url\.spec\.whatwg\.org/#application/x-www-form-urlencoded"),
    "dropped": re.compile(_STAMP + rb"log: (\d+) lines? dropped while standard error was not taking them"),
}


# One line of each kind, to tell a fragment of one (a line a failed write cut short, then ended
# on a line of its own) from a line of no kind.
_SAMPLES = {
    "accept shortage": b"2026/12/17 20:10:53 http: Accept error: accept tcp [::]:8080: accept: too many open files; "
                       b"retrying in 5ms",
    "semicolon": b"2026/12/17 20:10:53 http: URL query contains semicolon, which is no longer a supported separator; "
                 b"parts of the query may be stripped when parsed; see https://url.spec.whatwg.org/"
                 b"#application/x-www-form-urlencoded",
    "dropped": b"2026/12/17 20:10:53 log: 7 lines dropped while standard error was not taking them",
}


def is_fragment(line):
    """True when line is the start of a line of some kind."""
    return any(LOG_LINES[kind].fullmatch(line + sample[cut:])
               for kind, sample in _SAMPLES.items() for cut in range(len(sample) + 1))


def sort_log(stderr, start_message):
    """The daemon's lines after its start message by kind, fragments of one under "fragment", those
    of no kind under None, and the number of lines the dropped reports name."""
    lines = stderr[len(start_message):].splitlines() if stderr.startswith(start_message) else [stderr]
    kinds = {kind: [] for kind in LOG_LINES}
    kinds[None] = []
    kinds["fragment"] = []
    for line in lines:
        kind = next((k for k, pattern in LOG_LINES.items() if pattern.fullmatch(line)), None)
        if kind is None and is_fragment(line):
            kind = "fragment"
        kinds[kind].append(line)
    dropped = sum(int(LOG_LINES["dropped"].fullmatch(l).group(1)) for l in kinds["dropped"])
    return kinds, dropped


def masked(data):
    return DATE_VALUE.sub(STAND_IN, data)


def arrived_as_expected(data, expected):
    """True when data is expected or the start of it: a cut-off Date value counts as its stand-in."""
    got = masked(data)
    if expected.startswith(got):
        return True
    # The connection ended inside a Date value, which the pattern cannot match whole.
    at = got.rfind(b"\r\nDate: ")
    if at < 0 or len(got) - at - 8 >= 29:
        return False
    return expected.startswith(got[:at + 8])


class Tally:
    """What sessions saw: answers complete and exact, sessions cut short, wrong bytes."""

    def __init__(self):
        self.answers = self.cut = self.wrong = self.sessions = self.connect_errors = 0
        self.samples = []

    def add(self, other):
        self.answers += other.answers
        self.cut += other.cut
        self.wrong += other.wrong
        self.sessions += other.sessions
        self.connect_errors += other.connect_errors
        self.samples += other.samples[:max(0, 5 - len(self.samples))]


def run_session(port, rnd, tally, index=0, semicolons=False, table=None, timeout=10.0):
    """One connection with one to five requests of table (REQUESTS, and SEMICOLON where asked),
    pipelined or one by one; counted in tally."""
    table = table or REQUESTS + ([SEMICOLON] if semicolons else [])
    chosen = []
    for _ in range(rnd.randint(1, 5)):
        row = rnd.choice(table)
        chosen.append(row)
        if row[3]:
            break
    try:
        sock = abuse.connect(port, index)
    except OSError:
        tally.connect_errors += 1
        return
    tally.sessions += 1
    try:
        pipelined = rnd.random() < 0.5
        batches = [chosen] if pipelined else [[row] for row in chosen]
        for batch in batches:
            request = b"".join(row[1] for row in batch)
            expected = b"".join(row[2] for row in batch)
            try:
                sock.sendall(request)
            except OSError:
                tally.cut += 1
                return
            data, ended = abuse.read_until_closed(sock, timeout, limit=len(expected))
            if not arrived_as_expected(data, expected):
                tally.wrong += 1
                if len(tally.samples) < 5:
                    tally.samples.append((request[:120], data[:300]))
                return
            if len(data) < len(expected):
                # Whole answers that came before the end count; the session was cut short, or
                # hung (no end and not all of it within the time-out), which is as wrong.
                tally.answers += sum(1 for _ in _complete(data, batch))
                if not ended:
                    tally.wrong += 1
                    if len(tally.samples) < 5:
                        tally.samples.append(("no answer and no end within %.0f s" % timeout, request[:120], data[:300]))
                else:
                    tally.cut += 1
                return
            tally.answers += len(batch)
    finally:
        sock.close()


def _complete(data, batch):
    at = 0
    for row in batch:
        at += len(row[2])
        if len(data) >= at:
            yield row
