"""Pollers of the daemon through a restart or an upgrade, bounded in time.

python3 tests/packaging/lifecycle_pollers.py PORT EXPECTED-BODY MAX-SECONDS LIMIT-SECONDS

Ten pollers each hold one keep-alive connection and send a request on it every 200 ms,
connecting again when the daemon closes it; one more opens a new connection every 50 ms. Once
each has had an answer, "ready" is printed. They stop on SIGTERM, or after MAX-SECONDS. Then
the longest time between two answers is printed for each kind, and the exit status is 1 when
the 50 ms poller's longest gap reached LIMIT-SECONDS, when an answer was wrong, or when a
keep-alive poller never lost its connection (the daemon was not replaced) or did not answer
again after it."""
import signal, socket, sys, threading, time

port, expected, max_seconds, limit = int(sys.argv[1]), sys.argv[2].encode(), float(sys.argv[3]), float(sys.argv[4])
request = b"GET /lifecycle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())


class Poller:
    def __init__(self):
        self.answers = []  # monotonic times of the right answers
        self.wrong = []
        self.reconnections = 0


def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=1)


def exchange(conn):
    """One request and its answer on conn; True when the daemon keeps the connection open."""
    conn.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(b":") for line in lines[1:])}
    length = int(fields.get(b"content-length", b"-1"))
    while 0 <= length and len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the answer")
        body += chunk
    if not lines[0].startswith(b"HTTP/1.1 200 ") or body != expected:
        raise ValueError(answer[:200])
    return fields.get(b"connection", b"").lower() != b"close"


def keep_alive(poller):
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = connect()
                if poller.answers:
                    poller.reconnections += 1
            if not exchange(conn):
                conn.close()
                conn = None
            poller.answers.append(time.monotonic())
            stop.wait(0.2)
        except (ValueError, OSError) as error:  # closed, reset, refused or timed out: connect again
            if isinstance(error, ValueError):
                poller.wrong.append(error.args[0])
            if conn is not None:
                conn.close()
                conn = None
            stop.wait(0.02)
    if conn is not None:
        conn.close()


def new_connections(poller):
    next_at = time.monotonic()
    while not stop.is_set():
        try:
            with connect() as conn:
                exchange(conn)
            poller.answers.append(time.monotonic())
        except ValueError as wrong:
            poller.wrong.append(wrong.args[0])
        except OSError:
            pass
        next_at = max(next_at + 0.05, time.monotonic())
        stop.wait(next_at - time.monotonic())


def longest_gap(poller, end):
    times = poller.answers + [end]
    return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))


held = [Poller() for _ in range(10)]
fresh = Poller()
threads = [threading.Thread(target=keep_alive, args=(p,)) for p in held]
threads.append(threading.Thread(target=new_connections, args=(fresh,)))
for thread in threads:
    thread.start()
deadline = time.monotonic() + max_seconds
while not stop.is_set() and not all(p.answers for p in held + [fresh]) and time.monotonic() < deadline:
    stop.wait(0.05)
if all(p.answers for p in held + [fresh]):
    print("ready", flush=True)
stop.wait(max(0.0, deadline - time.monotonic()))
stop.set()
end = time.monotonic()
for thread in threads:
    thread.join()

faults = []
wrong = [w for p in held + [fresh] for w in p.wrong]
if wrong:
    faults.append("%d wrong answers, the first: %r" % (len(wrong), wrong[0]))
gap = longest_gap(fresh, end)
print("new connection every 50 ms: %d answers, longest gap between two answers %.3f s" % (len(fresh.answers), gap))
print("10 keep-alive connections: %d answers, %d reconnections, longest gap %.3f s"
      % (sum(len(p.answers) for p in held), sum(p.reconnections for p in held), max(longest_gap(p, end) for p in held)))
if gap >= limit:
    faults.append("the 50 ms poller went %.3f s without an answer (limit %.1f s)" % (gap, limit))
for number, p in enumerate(held, 1):
    if not p.reconnections:
        faults.append("keep-alive poller %d never connected again: the daemon was not replaced, or did not come back" % number)
    elif not p.answers or end - p.answers[-1] > 1:
        faults.append("keep-alive poller %d had no answer in its last second" % number)
for fault in faults:
    print("pollers: " + fault, file=sys.stderr)
sys.exit(1 if faults else 0)
