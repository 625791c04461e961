"""Every special answer of the daemon's HTTP server, byte for byte, over real sockets.

Each row of ANSWERS is sent on a fresh connection. The answer must match exactly
(Date values checked and masked), and then the connection must be either still in
use (a further request is answered) or closed by the server.
"""

import collections
import re
import socket
import time
import unittest

from daemon_harness import (
    DATE_PLACEHOLDER, SOCKET_TIMEOUT, START_MESSAGE, check_date, connect, free_port,
    start_serving_daemon)

D = DATE_PLACEHOLDER
ID = b"<id>"  # replaced by the identification string the first plain GET returned

OPEN = "open"
CLOSED = "closed"

TEXT = b"Content-Type: text/plain; charset=utf-8\r\n"
HTML = b"Content-Type: text/html; charset=utf-8\r\n"

HEADER_BLOCK_LIMIT = 1048576 + 4096
UNREAD_BODY_LIMIT = 262144  # a Content-Length body this large is not read past
CHUNKED_UNREAD_LIMIT = 262145  # the most data bytes of a chunked body that are read past
SIZE_LINE_LIMIT = 4096  # a chunk-size line with its extensions and CRLF
TRAILER_SECTION_LIMIT = 65536


def req(method, target, version=b"1.1", headers=b"Host: h\r\n", body=b""):
    return method + b" " + target + b" HTTP/" + version + b"\r\n" + headers + b"\r\n" + body


def get(target=b"/", **kw):
    return req(b"GET", target, **kw)


def ok(version=b"1.1", connection=None):
    head = (b"HTTP/" + version + b" 200 OK\r\nDate: " + D + b"\r\nContent-Length: 32\r\n" + TEXT)
    if connection:
        head += b"Connection: " + connection + b"\r\n"
    return head + b"\r\n" + ID


OK = ok()
OK_CLOSE = ok(connection=b"close")


def moved(location, href=None, version=b"1.1", keep_alive=False):
    """The 301 a GET receives; href is the location as it must appear HTML-escaped."""
    body = b'<a href="' + (href or location) + b'">Moved Permanently</a>.\n\n'
    head = (b"HTTP/" + version + b" 301 Moved Permanently\r\n" + HTML + b"Location: " + location +
            b"\r\nDate: " + D + b"\r\nContent-Length: %d\r\n" % len(body))
    if keep_alive:
        head += b"Connection: keep-alive\r\n"
    return head + b"\r\n" + body


MOVED_HEAD = (b"HTTP/1.1 301 Moved Permanently\r\n" + HTML + b"Location: /a\r\nDate: " + D +
              b"\r\n\r\n")
MOVED_OTHER = (b"HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\nDate: " + D +
               b"\r\nContent-Length: 0\r\n\r\n")

OPTIONS_OK = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + D + b"\r\n\r\n"
OPTIONS_CLOSE = (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: " + D +
                 b"\r\n\r\n")
STAR_400 = (b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: " + D +
            b"\r\nContent-Length: 0\r\n\r\n")
STAR_400_HTTP10 = b"HTTP/1.0 400 Bad Request\r\nDate: " + D + b"\r\nContent-Length: 0\r\n\r\n"

NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\n" + TEXT + b"X-Content-Type-Options: nosniff\r\nDate: " + D +
             b"\r\nContent-Length: 19\r\n\r\n404 page not found\n")

TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n" + TEXT +
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def refused(status):
    return b"HTTP/1.1 " + status + b"\r\n" + TEXT + b"Connection: close\r\n\r\n" + status


BAD = refused(b"400 Bad Request")
NO_HOST = refused(b"400 Bad Request: missing required Host header")
BAD_HOST = refused(b"400 Bad Request: malformed Host header")
BAD_NAME = refused(b"400 Bad Request: invalid header name")
BAD_VALUE = refused(b"400 Bad Request: invalid header value")
BAD_VERSION = refused(b"505 HTTP Version Not Supported: unsupported protocol version")
BAD_ENCODING = (b"HTTP/1.1 501 Not Implemented\r\n" + TEXT + b"Connection: close\r\n\r\n"
                b"Unsupported transfer encoding")
EXPECTATION_FAILED = (b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + D +
                      b"\r\nContent-Length: 0\r\n\r\n")


def chunked(size, chunk=None):
    """A chunked body of size data bytes, in chunks of chunk bytes (one chunk by default).
    '{' is no token byte, so a body that leaked into the request stream could not pass for
    a request line."""
    chunk = chunk or max(size, 1)
    full, rest = divmod(size, chunk)
    body = (b"%x\r\n" % chunk + b"{" * chunk + b"\r\n") * full
    if rest:
        body += b"%x\r\n" % rest + b"{" * rest + b"\r\n"
    return body + b"0\r\n\r\n"


def chunk_with_size_line(length):
    """One data byte whose chunk-size line, padded by an extension, is length bytes with its CRLF."""
    return b"1;x=" + b"v" * (length - 6) + b"\r\n{\r\n"


def trailer_section(length):
    """The last chunk, then a trailer section of length bytes (its final empty line included)."""
    return b"0\r\nT: " + b"v" * (length - 7) + b"\r\n\r\n"


def with_header_block(size, terminated=True):
    """A GET whose header block is exactly size bytes long, padded by one big header."""
    prefix = b"GET / HTTP/1.1\r\nHost: h\r\nX: "
    end = b"\r\n\r\n" if terminated else b""
    return prefix + b"a" * (size - len(prefix) - len(end)) + end


# shut_wr: the client ends its sending side once the request is out.
Row = collections.namedtuple("Row", "name request expected mode shut_wr", defaults=(False,))

CHUNKED_TE = b"Host: h\r\nTransfer-Encoding: chunked\r\n"
POST_CL0 = req(b"POST", b"/", headers=b"Host: h\r\nContent-Length: 0\r\n")
POST_CL2 = req(b"POST", b"/", headers=b"Host: h\r\nContent-Length: 2\r\n", body=b"{}")


def post_with_length(value, body=b"hello"):
    return req(b"POST", b"/", headers=b"Host: h\r\nContent-Length: " + value + b"\r\n", body=body)


def with_encoding(value, version=b"1.1"):
    host = b"Host: h\r\n" if version == b"1.1" else b""
    return req(b"POST", b"/", version=version, headers=host + b"Transfer-Encoding: " + value + b"\r\n")


CLEANED = [
    (b"/a/./b", b"/a/b"),
    (b"/a/../b", b"/b"),
    (b"/../a", b"/a"),
    (b"/a//", b"/a/"),
    (b"/a/.", b"/a"),
    (b"/a/b/..", b"/a"),
    (b"/a%2F%2Fb", b"/a/b"),
    (b"//%3Cx%3E", b"/%3Cx%3E"),
    (b"//caf%C3%A9", b"/caf%C3%A9"),
]

ANSWERS = [
    # Paths not in clean form are redirected; the connection stays in use.
    Row("301 GET carries the query", get(b"//a?x=1"), moved(b"/a?x=1"), OPEN),
    Row("301 HEAD has no length and no body", req(b"HEAD", b"//a"), MOVED_HEAD, OPEN),
] + [
    Row("301 %s has an empty body" % m.decode(), req(m, b"//a", headers=b"Host: h\r\nContent-Length: 0\r\n"),
        MOVED_OTHER, OPEN)
    for m in (b"POST", b"DELETE", b"PUT")
] + [
    Row("301 cleans %r" % path, get(path), moved(location), OPEN) for path, location in CLEANED
] + [
    Row("301 escapes the location in the body", get(b"//a?q=<\"&'>"),
        moved(b"/a?q=<\"&'>", href=b"/a?q=&lt;&#34;&amp;&#39;&gt;"), OPEN),
    Row("301 absolute form with empty path", b"GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", moved(b"/"), OPEN),
    Row("301 absolute form with empty path and query", b"GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n",
        moved(b"/?x"), OPEN),
    Row("301 HTTP/1.0", get(b"//a", version=b"1.0"), moved(b"/a", version=b"1.0"), CLOSED),
    Row("301 HTTP/1.0 keep-alive", get(b"//a", version=b"1.0", headers=b"Host: h\r\nConnection: keep-alive\r\n"),
        moved(b"/a", version=b"1.0", keep_alive=True), OPEN),

    # Target "*".
    Row("OPTIONS *", req(b"OPTIONS", b"*"), OPTIONS_OK, OPEN),
    Row("OPTIONS * with 4096 body bytes, then a pipelined request",
        req(b"OPTIONS", b"*", headers=b"Host: h\r\nContent-Length: 4096\r\n", body=b"{" * 4096) + get(),
        OPTIONS_OK + OK, OPEN),
    Row("OPTIONS * with 4097 body bytes",
        req(b"OPTIONS", b"*", headers=b"Host: h\r\nContent-Length: 4097\r\n", body=b"{" * 4097),
        OPTIONS_CLOSE, CLOSED),
    Row("OPTIONS * with 4096 chunked bytes", req(b"OPTIONS", b"*", headers=CHUNKED_TE, body=chunked(4096)),
        OPTIONS_OK, OPEN),
    Row("OPTIONS * with 4097 chunked bytes", req(b"OPTIONS", b"*", headers=CHUNKED_TE, body=chunked(4097)),
        OPTIONS_CLOSE, CLOSED),
    Row("GET *", get(b"*"), STAR_400, CLOSED),
    Row("GET * HTTP/1.0", get(b"*", version=b"1.0", headers=b""), STAR_400_HTTP10, CLOSED),
    Row("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", STAR_400, CLOSED),

    # CONNECT.
    Row("CONNECT host:port", req(b"CONNECT", b"example.com:443"), NOT_FOUND, OPEN),
    Row("CONNECT host:port without Host", req(b"CONNECT", b"example.com:443", headers=b""), NOT_FOUND, OPEN),
    Row("CONNECT with a path", req(b"CONNECT", b"/x"), OK, OPEN),

    # Header block limit.
    Row("header block at the limit", with_header_block(HEADER_BLOCK_LIMIT), OK, OPEN),
    Row("header block one byte over", with_header_block(HEADER_BLOCK_LIMIT + 1), TOO_LARGE, CLOSED),
    Row("header block that never ends", with_header_block(HEADER_BLOCK_LIMIT + 1000, terminated=False),
        TOO_LARGE, CLOSED),

    # Malformed requests: the plain 400.
    Row("bare LF line ends", b"GET / HTTP/1.1\nHost: h\n\n", BAD, CLOSED),
    Row("bare CR ending the request line", b"GET / HTTP/1.1\rHost: h\r\n\r\n", BAD, CLOSED),
    Row("empty line before the first request", b"\r\n" + get(), BAD, CLOSED),
    Row("tab for a blank in the request line", b"GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", BAD, CLOSED),
    Row("two blanks after the method", b"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", BAD, CLOSED),
    Row("control byte 0x01 in the target", get(b"/a\x01"), BAD, CLOSED),
    Row("control byte 0x7f in the target", get(b"/a\x7f"), BAD, CLOSED),
    Row("version with a leading zero", b"GET / HTTP/01.1\r\nHost: h\r\n\r\n", OK, OPEN),
] + [
    Row("version %r" % v, b"GET / " + v + b"\r\nHost: h\r\n\r\n", BAD, CLOSED)
    for v in (b"HTTP/1.x", b"HTTP/1.1 ", b"HTTP/1", b"http/1.1", b"HTTP/1000001.1")
] + [
    Row("white space before the first header", b"GET / HTTP/1.1\r\n Host: h\r\n\r\n", BAD, CLOSED),
    Row("obs-fold", get(headers=b"Host: h\r\nX: a\r\n b\r\n"), BAD, CLOSED),
    Row("header line without colon", get(headers=b"Host: h\r\nNoColon\r\n"), BAD, CLOSED),
    Row("two Host headers", get(headers=b"Host: h\r\nHost: h\r\n"), BAD, CLOSED),
] + [
    Row("Content-Length %r" % v, post_with_length(v), BAD, CLOSED)
    for v in (b"+5", b"-1", b"5, 5", b"abc", b"", b"99999999999999999999")
] + [
    Row("two different Content-Length values",
        req(b"POST", b"/", headers=b"Host: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n", body=b"hello"),
        BAD, CLOSED),
    Row("chunked together with Content-Length",
        req(b"POST", b"/", headers=CHUNKED_TE + b"Content-Length: 5\r\n", body=chunked(5)), BAD, CLOSED),
    Row("target without leading slash", get(b"foo"), BAD, CLOSED),
    Row("bad percent escape in the target", get(b"/%zz"), BAD, CLOSED),
    Row("HTTP/1.0 malformed request", b"GET / HTTP/1.0\r\nNoColon\r\n\r\n", BAD, CLOSED),
    Row("request behind a bad one is not answered",
        get(headers=b"Host: h\r\nNoColon\r\n") + get(), BAD, CLOSED),
    Row("bad chunk size", req(b"POST", b"/", headers=CHUNKED_TE, body=b"zz\r\n"), BAD, CLOSED),
    Row("no CRLF after chunk data", req(b"POST", b"/", headers=CHUNKED_TE, body=b"5\r\nhelloX"), BAD, CLOSED),
    Row("connection ends inside the header block", b"GET / HTTP/1.1\r\nHost: h\r\n", BAD, CLOSED, True),
    Row("connection ends before any byte", b"", b"", CLOSED, True),
    # A Content-Length body is read past after the answer, so the answer comes first.
    Row("connection ends inside a body", post_with_length(b"10", body=b"abc"), OK, CLOSED, True),
    Row("connection ends inside a chunked body",
        req(b"POST", b"/", headers=CHUNKED_TE, body=b"5\r\nhel"), b"", CLOSED, True),
    Row("two identical Content-Length headers",
        req(b"POST", b"/", headers=b"Host: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n", body=b"hello"),
        OK, OPEN),

    # The 400s that name their fault.
    Row("HTTP/1.1 without Host", get(headers=b""), NO_HOST, CLOSED),
    Row("Host with a slash", get(headers=b"Host: a/b\r\n"), BAD_HOST, CLOSED),
    Row("Host with a byte above 0x7f", get(headers=b"Host: a\x80\r\n"), BAD_HOST, CLOSED),
    Row("header name with a blank", get(headers=b"Host: h\r\nBad Name: x\r\n"), BAD_NAME, CLOSED),
    # "Host " is not the Host header, and a missing Host is reported first.
    Row("white space before the colon", get(headers=b"Host : h\r\n"), NO_HOST, CLOSED),
    Row("white space before the colon, Host present", get(headers=b"Host: h\r\nX : y\r\n"), BAD_NAME, CLOSED),
    Row("header name with a control byte", get(headers=b"Host: h\r\nX\x01: y\r\n"), BAD_NAME, CLOSED),
    Row("header value with NUL", get(headers=b"Host: h\r\nX: a\x00b\r\n"), BAD_VALUE, CLOSED),
    Row("header value with bare CR", get(headers=b"Host: h\r\nX: a\rb\r\n"), BAD_VALUE, CLOSED),
] + [
    # Versions: only major version 1 is served.
    Row("version %r" % v, b"GET / " + v + b"\r\nHost: h\r\n\r\n", BAD_VERSION, CLOSED)
    for v in (b"HTTP/2.0", b"HTTP/0.9", b"HTTP/3.1", b"HTTP/1000000.0")
] + [
    # Transfer-Encoding other than a single "chunked".
    Row("Transfer-Encoding %r" % v, with_encoding(v), BAD_ENCODING, CLOSED)
    for v in (b"gzip", b"chunked, gzip", b"gzip, chunked")
] + [
    Row("two Transfer-Encoding: chunked lines",
        req(b"POST", b"/", headers=CHUNKED_TE + b"Transfer-Encoding: chunked\r\n", body=chunked(5)),
        BAD_ENCODING, CLOSED),
    Row("chunked in capitals with blanks",
        req(b"POST", b"/", headers=b"Host: h\r\nTransfer-Encoding:  CHUNKED  \r\n", body=chunked(5)), OK, OPEN),
    Row("HTTP/1.0 Transfer-Encoding is ignored", with_encoding(b"gzip", version=b"1.0"), ok(b"1.0"), CLOSED),

    # Expect.
    Row("Expect other than 100-continue", get(headers=b"Host: h\r\nExpect: foo\r\n"), EXPECTATION_FAILED, CLOSED),
    Row("Expect 100-continue with a body",
        req(b"POST", b"/", headers=b"Host: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"), OK_CLOSE, CLOSED),
    Row("Expect 100-continue without a body", get(headers=b"Host: h\r\nExpect: 100-continue\r\n"), OK, OPEN),

    # Bodies the responder leaves unread.
    Row("Content-Length just under the unread limit",
        post_with_length(b"%d" % (UNREAD_BODY_LIMIT - 1), body=b"{" * (UNREAD_BODY_LIMIT - 1)), OK, OPEN),
    Row("Content-Length at the unread limit", post_with_length(b"%d" % UNREAD_BODY_LIMIT, body=b""),
        OK_CLOSE, CLOSED),
    Row("chunked body at the unread limit, then a pipelined request",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(CHUNKED_UNREAD_LIMIT)) + get(), OK + OK, OPEN),
    Row("chunked body one byte over the unread limit",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(CHUNKED_UNREAD_LIMIT + 1)), OK_CLOSE, CLOSED),
    Row("chunked body over the unread limit in its second chunk",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(CHUNKED_UNREAD_LIMIT + 1, CHUNKED_UNREAD_LIMIT)),
        OK_CLOSE, CLOSED),
    # However small its chunks, a chunked body within the limit is drained: framing is bounded
    # per chunk-size line and for the trailer section, never in total.
    Row("20,000 one-byte chunks, then a pipelined request",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(20000, 1)) + get(), OK + OK, OPEN),
    Row("180,000 bytes in 16-byte chunks",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(180000, 16)), OK, OPEN),
    Row("chunked body at the unread limit in one-byte chunks",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunked(CHUNKED_UNREAD_LIMIT, 1)), OK, OPEN),
    Row("chunk-size line at its bound",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunk_with_size_line(SIZE_LINE_LIMIT) + b"0\r\n\r\n"),
        OK, OPEN),
    Row("chunk-size line one byte over its bound",
        req(b"POST", b"/", headers=CHUNKED_TE, body=chunk_with_size_line(SIZE_LINE_LIMIT + 1)), OK_CLOSE, CLOSED),
    Row("trailer section at its bound",
        req(b"POST", b"/", headers=CHUNKED_TE, body=trailer_section(TRAILER_SECTION_LIMIT)), OK, OPEN),
    Row("trailer section one byte over its bound",
        req(b"POST", b"/", headers=CHUNKED_TE, body=trailer_section(TRAILER_SECTION_LIMIT + 1)), OK_CLOSE, CLOSED),
    # A request whose answer ends the connection anyway is answered at once, its chunked
    # body left unread: here only part of a chunk ever arrives.
    Row("Connection: close with part of a chunk",
        req(b"POST", b"/", headers=CHUNKED_TE + b"Connection: close\r\n", body=b"5\r\nhel"), OK_CLOSE, CLOSED),
    Row("GET * with part of a chunk", req(b"GET", b"*", headers=CHUNKED_TE, body=b"5\r\nhel"), STAR_400, CLOSED),
    Row("Expect other than 100-continue with part of a chunk",
        req(b"POST", b"/", headers=CHUNKED_TE + b"Expect: foo\r\n", body=b"5\r\nhel"), EXPECTATION_FAILED, CLOSED),
    # HTTP/1.0 closes anyway, so a large body adds no Connection header; unless keep-alive was asked.
    Row("HTTP/1.0 Content-Length at the unread limit",
        req(b"POST", b"/", version=b"1.0", headers=b"Content-Length: %d\r\n" % UNREAD_BODY_LIMIT),
        ok(b"1.0"), CLOSED),
    Row("HTTP/1.0 keep-alive Content-Length at the unread limit",
        req(b"POST", b"/", version=b"1.0",
            headers=b"Connection: keep-alive\r\nContent-Length: %d\r\n" % UNREAD_BODY_LIMIT),
        ok(b"1.0", connection=b"close"), CLOSED),
    Row("HTTP/1.0 chunk size over the unread limit",
        req(b"POST", b"/", version=b"1.0", headers=b"Transfer-Encoding: chunked\r\n", body=b"40002\r\n"),
        ok(b"1.0"), CLOSED),
    # HTTP/1.0 ignores a Transfer-Encoding and goes by the Content-Length, but a front end that
    # honoured the coding would split the stream elsewhere: the answer is unchanged, and then the
    # connection ends, the request behind it unanswered.
    Row("HTTP/1.0 keep-alive with Transfer-Encoding and Content-Length",
        req(b"POST", b"/", version=b"1.0",
            headers=b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
            body=b"hello") + get(),
        ok(b"1.0", connection=b"keep-alive"), CLOSED),
    Row("HTTP/1.0 keep-alive with a Transfer-Encoding alone",
        req(b"GET", b"/", version=b"1.0", headers=b"Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n") + get(),
        ok(b"1.0", connection=b"keep-alive"), CLOSED),
    Row("four line-end bytes after an empty POST", POST_CL0 + b"\r\n\r\n" + get(), OK + OK, OPEN),
    Row("four line-end bytes after a POST body", POST_CL2 + b"\r\n\r\n" + get(), OK + OK, OPEN),
    Row("five line-end bytes after a POST", POST_CL0 + b"\r\n\r\n\r" + get(), OK + BAD, CLOSED),
    Row("six line-end bytes after a POST", POST_CL0 + b"\r\n\r\n\r\n" + get(), OK + BAD, CLOSED),
]

SEMICOLON_WARNING = (b"http: URL query contains semicolon, which is no longer a supported separator; "
                     b"parts of the query may be stripped when parsed; "
                     b"see https://url.spec.whatwg.org/#application/x-www-form-urlencoded\n")
_STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

_DATE_HEADER = re.compile(rb"\r\nDate: ([^\r\n]*)\r\n")


def _read_at_least(sock, size, timeout=SOCKET_TIMEOUT):
    """Reads until size bytes arrived, the stream ended or timeout passed; returns what came."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _peers_gone(socks, timeout=SOCKET_TIMEOUT):
    """Which sockets the server has closed altogether, not only on its sending side.

    A closed socket answers data with a reset, so a later send fails. All are probed
    together, so the servers' waits before closing overlap.
    """
    gone = set()
    deadline = time.monotonic() + timeout
    while len(gone) < len(socks) and time.monotonic() < deadline:
        for i, sock in enumerate(socks):
            if i in gone:
                continue
            try:
                sock.send(b"\r\n")
            except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
                gone.add(i)
        time.sleep(0.02)
    return [i in gone for i in range(len(socks))]


class AnswersTest(unittest.TestCase):
    maxDiff = None
    identification = None
    semicolon_requests = 0

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = start_serving_daemon(cls.port)
        try:
            conn = connect(cls.port)
            try:
                conn.sendall(get())
                body = conn.read_response().body
            finally:
                conn.close()
            if not re.fullmatch(rb"[0-9a-f]{32}", body):
                raise AssertionError("identification is not 32 lowercase hex digits: %r" % body)
            cls.identification = body
        except BaseException:
            cls.daemon.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.checkStillServing()
            # A late log line follows its response quickly; give it a moment to land.
            time.sleep(0.2)
            running = cls.daemon.running()
        finally:
            cls.daemon.stop()
        out, err = cls.daemon.stdout(), cls.daemon.stderr()
        expected_err = START_MESSAGE + b"(?:" + _STAMP + re.escape(SEMICOLON_WARNING) + b"){%d}" % (
            cls.semicolon_requests)
        if not running or out or not re.fullmatch(expected_err, err):
            raise AssertionError("daemon %s; stdout %r; stderr %r"
                                 % ("kept running" if running else "ended", out, err))

    @classmethod
    def checkStillServing(cls):
        conn = connect(cls.port)
        try:
            conn.sendall(get())
            answer = _read_at_least(conn.sock, len(cls.expand(OK)))
        finally:
            conn.close()
        masked = _DATE_HEADER.sub(b"\r\nDate: " + D + b"\r\n", answer)
        if masked != OK.replace(ID, cls.identification):
            raise AssertionError("daemon no longer answers a plain GET: %r" % answer)

    @classmethod
    def expand(cls, expected):
        """The expected bytes with the identification in place and a 29-byte stand-in per Date."""
        return expected.replace(ID, cls.identification).replace(D, b"x" * 29)

    def setUp(self):
        if not self.daemon.running():
            self.fail("daemon ended; stderr %r" % self.daemon.stderr())

    def open(self):
        conn = connect(self.port)
        self.addCleanup(conn.close)
        return conn

    def masked(self, raw):
        """raw with every Date value checked and replaced by the placeholder."""
        for value in _DATE_HEADER.findall(raw):
            check_date(self, value)
        return _DATE_HEADER.sub(b"\r\nDate: " + D + b"\r\n", raw)

    def assertAnswer(self, raw, expected):
        self.assertEqual(self.masked(raw), expected.replace(ID, self.identification),
                         "whole answer: %r" % raw)

    def assertStillOpen(self, conn):
        """A further request on the connection gets the plain answer, and nothing before it."""
        conn.sendall(get(b"/next"))
        self.assertAnswer(_read_at_least(conn.sock, len(self.expand(OK))), OK)

    def sendRequest(self, conn, row):
        try:
            conn.sendall(row.request)
        except (BrokenPipeError, ConnectionResetError):
            # A refused oversized request may be cut off while still being sent;
            # the answer already sent is still read below.
            if row.mode != CLOSED:
                raise
        if row.shut_wr:
            conn.sock.shutdown(socket.SHUT_WR)

    def runRow(self, row):
        """Checks the answer and returns the connection if its full close is still to be seen."""
        conn = self.open()
        self.sendRequest(conn, row)
        if row.mode == OPEN:
            self.assertAnswer(_read_at_least(conn.sock, len(self.expand(row.expected))), row.expected)
            self.assertStillOpen(conn)
            return None
        data, closed = conn.read_until_closed()
        self.assertAnswer(data, row.expected)
        self.assertTrue(closed, "server did not end the connection after %r" % data)
        return None if row.shut_wr else conn

    def test_special_answers(self):
        closing = []
        for row in ANSWERS:
            with self.subTest(row.name):
                conn = self.runRow(row)
                if conn is not None:
                    closing.append((row, conn))
        gone = _peers_gone([conn.sock for _, conn in closing])
        for (row, _), closed in zip(closing, gone):
            with self.subTest(row.name):
                self.assertTrue(closed, "server ended its sending side but never closed the connection")

    def test_semicolon_in_query_logs_one_warning(self):
        before = len(self.daemon.stderr())
        conn = self.open()
        conn.sendall(get(b"/?a=1;b=2"))
        type(self).semicolon_requests += 1
        self.assertAnswer(_read_at_least(conn.sock, len(self.expand(OK))), OK)
        self.daemon.wait_stderr(lambda d: d.endswith(b"\n") and len(d) > before, timeout=SOCKET_TIMEOUT)
        # A second line, if one were written, would follow at once.
        time.sleep(0.2)
        new = self.daemon.stderr()[before:]
        self.assertRegex(new, b"\\A" + _STAMP + re.escape(SEMICOLON_WARNING) + b"\\Z")
        self.assertStillOpen(conn)


if __name__ == "__main__":
    unittest.main()
