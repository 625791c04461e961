"""Loopback probes of a Windows service under Wine, each bounded by its own deadline.

python3 tests/windows/service_probe.py COMMAND ARGS...; the commands are below."""
import random, socket, sys, time

def answer(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /service-check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return data

def can_bind(port):
    """None when the port can be taken on every interface, as the daemon binds it; else why not."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
            s.listen()
    except OSError as error:
        return str(error)
    return None

command, *args = sys.argv[1:]
if command == "free-port":
    # A port that can be taken on every interface now and lies outside the range the system
    # hands to outgoing connections, so no connection of another test (or one still in
    # TIME_WAIT on ::1) holds it when the service binds it seconds later.
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
        low, high = map(int, ranges.read().split())
    candidates = [p for p in range(10000, 65536) if not low <= p <= high]
    random.shuffle(candidates)
    for port in candidates[:500]:
        if can_bind(port) is None:
            print(port)
            sys.exit(0)
    sys.exit("no free port found")
elif command == "can-bind":  # exit 0 when the port can be taken on every interface
    if (reason := can_bind(int(args[0]))) is not None:
        print(reason)
        sys.exit(1)
elif command == "answers":  # PORT IDENTIFICATION SECONDS: the exact 200 with the identification
    port, want, deadline = int(args[0]), args[1].encode(), time.monotonic() + float(args[2])
    last = "no attempt"
    while time.monotonic() < deadline:
        try:
            data = answer(port)
            head, _, body = data.partition(b"\r\n\r\n")
            if head.startswith(b"HTTP/1.1 200 OK\r\n") and body == want:
                sys.exit(0)
            last = "answer %r" % data[:200]
        except OSError as error:
            last = str(error)
        time.sleep(0.2)
    print(last)
    sys.exit(1)
elif command == "refused":  # PORT SECONDS: nothing listens on the port any more
    port, deadline = int(args[0]), time.monotonic() + float(args[1])
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        except ConnectionRefusedError:
            sys.exit(0)
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit(1)
elif command == "hold":  # PORT READY-FILE SECONDS: holds the port on every IPv4 address a while
    with socket.socket() as s:
        s.bind(("0.0.0.0", int(args[0])))
        s.listen()
        open(args[1], "w").close()
        time.sleep(float(args[2]))
elif command == "keep-alive":  # PORT READY-FILE: holds a served keep-alive connection until it ends
    with socket.create_connection(("127.0.0.1", int(args[0])), timeout=5) as s:
        s.sendall(b"GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while len(data.partition(b"\r\n\r\n")[2]) < 32:  # the whole answer: its body is 32 bytes
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("closed before the answer")
            data += chunk
        open(args[1], "w").close()
        s.settimeout(30)
        try:
            print("closed" if s.recv(4096) == b"" else "answered")
        except ConnectionResetError:
            print("reset")
        except OSError as error:
            print(error)
