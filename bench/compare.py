#!/usr/bin/env python3
"""Measuring helpers for bench/run.sh, and the table it prints.

  compare.py port                       a free TCP port
  compare.py wait PORT [SECONDS]        wait until 127.0.0.1:PORT accepts connections
  compare.py quiet [SECONDS]            the share of idle CPU time over the next SECONDS
  compare.py threads PID                the process's thread count
  compare.py rss --results F --server S --pid PID
                                        record the resident memory of a server process
  compare.py measure --results F --workload W --server S --round N --pid PID -- COMMAND...
                                        run one wrk COMMAND, recording the server's CPU time around it
  compare.py idle --results F --server S --pid PID --port P --connections N
                                        open N keep-alive connections, one answered request on each,
                                        and record the server's resident memory before and after
  compare.py table --results F [--parser JSON] [--note TEXT]...
                                        print the comparison

Results are JSON lines appended to one file. A server's CPU time is utime + stime of its
process and of its direct children (nginx's workers), from /proc/<pid>/stat.
"""

import argparse
import errno
import json
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
DAEMON = "kestrin"
ASIO = "asio"  # the daemon with the Asio server, the one that ships on Windows
ANCHOR = "nginx"
SERVERS = (DAEMON, ASIO, ANCHOR)


# --- the processes -----------------------------------------------------------------------------

def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold blanks; the fields after it are plain.
    return text[text.rindex(")") + 2:].split()


def cpu_ticks(pid):
    """utime + stime of pid and of its direct children, in clock ticks."""
    def own(p):
        fields = stat_fields(p)
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)

    total = own(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == pid:
            continue
        try:
            if int(stat_fields(entry)[1]) == pid:
                total += own(entry)
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return total


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_kib(pid):
    return status_value(pid, "VmRSS")


def append_result(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def read_results(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# --- wrk's report ------------------------------------------------------------------------------

UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def parse_duration(number, unit):
    return float(number) * UNITS[unit]


def parse_wrk(text):
    result = {"errors": 0}
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m|h)", text)
    if not m:
        raise ValueError("no request count in wrk's output:\n" + text)
    result["requests"] = int(m.group(1))
    result["seconds"] = parse_duration(m.group(2), m.group(3))
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    result["rps"] = float(m.group(1)) if m else result["requests"] / result["seconds"]
    percentiles = {m.group(1): parse_duration(m.group(2), m.group(3))
                   for m in re.finditer(r"^\s+(\d+)%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)}
    # Under pipelining wrk records one latency per batch and its upper percentiles come out as
    # zero: such a distribution is left out rather than shown wrong.
    usable = percentiles and all(v > 0 for v in percentiles.values())
    result["p50"] = percentiles.get("50") if usable else None
    result["p99"] = percentiles.get("99") if usable else None
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        result["errors"] += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        result["errors"] += int(m.group(1))
    return result


# --- commands ----------------------------------------------------------------------------------

def command_port(_args):
    # The daemon listens on every interface, so the port must be free on the wildcard address.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        print(s.getsockname()[1])


def command_wait(args):
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", args.port), timeout=1):
                return 0
        except OSError:
            time.sleep(0.05)
    print(f"nothing accepts connections on 127.0.0.1:{args.port}", file=sys.stderr)
    return 1


def cpu_times():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return values[3] + values[4], sum(values)  # idle + iowait, all


def command_quiet(args):
    idle0, total0 = cpu_times()
    time.sleep(args.seconds)
    idle1, total1 = cpu_times()
    print(f"{100 * (idle1 - idle0) / max(1, total1 - total0):.0f}%")


def command_threads(args):
    print(status_value(args.pid, "Threads"))


def command_rss(args):
    append_result(args.results, {"kind": "rss", "server": args.server, "kib": rss_kib(args.pid),
                                 "threads": status_value(args.pid, "Threads")})


def command_measure(args):
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    before = cpu_ticks(args.pid)
    start = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - start
    after = cpu_ticks(args.pid)
    if run.returncode != 0:
        print(run.stdout, file=sys.stderr)
        print(f"{' '.join(command)}: exit status {run.returncode}", file=sys.stderr)
        return 1
    record = parse_wrk(run.stdout)
    record.update(kind="wrk", workload=args.workload, server=args.server, round=args.round,
                  cpu=(after - before) / CLOCK_TICKS, wall=wall)
    append_result(args.results, record)
    share = record["cpu"] / wall if wall else 0
    print(f"  round {args.round}  {args.workload:<14} {args.server:<8} {record['rps']:>10.0f} req/s  "
          f"server CPU {share:4.0%}  errors {record['errors']}", file=sys.stderr)
    return 0


REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def response_complete(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:end], re.I)
    return len(data) >= end + 4 + (int(m.group(1)) if m else 0)


def open_idle_connections(port, count, deadline):
    """Opens count connections, sends one request on each and reads its answer; returns the sockets."""
    selector = selectors.DefaultSelector()
    idle, received = [], {}
    started = 0
    in_flight = 0
    max_in_flight = 256  # well under either server's listen backlog
    while len(idle) < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"only {len(idle)} of {count} connections answered in time")
        while started < count and in_flight < max_in_flight:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            code = s.connect_ex(("127.0.0.1", port))
            if code not in (0, errno.EINPROGRESS):
                raise OSError(code, os.strerror(code))
            selector.register(s, selectors.EVENT_WRITE, "connect")
            started += 1
            in_flight += 1
        for key, _ in selector.select(timeout=1.0):
            s = key.fileobj
            if key.data == "connect":
                code = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    raise OSError(code, os.strerror(code))
                s.sendall(REQUEST)
                received[s] = b""
                selector.modify(s, selectors.EVENT_READ, "answer")
                continue
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("a server closed an idle keep-alive connection")
            received[s] += chunk
            if response_complete(received[s]):
                selector.unregister(s)
                del received[s]
                idle.append(s)
                in_flight -= 1
    selector.close()
    return idle


def command_idle(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.connections + 64:
        print(f"RLIMIT_NOFILE {hard} is too low for {args.connections} connections", file=sys.stderr)
        return 1
    time.sleep(0.2)
    before = rss_kib(args.pid)
    sockets = open_idle_connections(args.port, args.connections, time.monotonic() + 120)
    time.sleep(1.0)  # let the server finish with the last answers and settle
    after = rss_kib(args.pid)
    for s in sockets:
        s.close()
    append_result(args.results, {"kind": "idle", "server": args.server, "connections": args.connections,
                                 "before_kib": before, "after_kib": after})
    print(f"  {args.server:<8} VmRSS {before} KiB -> {after} KiB with {args.connections} idle connections",
          file=sys.stderr)
    return 0


# --- the table ---------------------------------------------------------------------------------

def format_rate(value):
    if value >= 1e6:
        return f"{value / 1e6:.2f}M"
    if value >= 1e3:
        return f"{value / 1e3:.1f}k"
    return f"{value:.0f}"


def format_latency(seconds):
    if seconds is None:
        return "-"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f}us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f}ms"
    return f"{seconds:.2f}s"


def format_ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}"


def ratio_label(server):
    """The row of a server's figures over nginx's: "ratio" for the daemon, "asio/ngx" for the Asio server."""
    return "ratio" if server == DAEMON else f"{server}/ngx"


def median_of(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def summarise(rows):
    per_request = [r["cpu"] * 1e6 / r["requests"] for r in rows if r["requests"]]
    capacity = [r["requests"] / r["cpu"] for r in rows if r["cpu"] > 0]
    return {
        "rounds": len(rows),
        "rps": median_of(rows, "rps"),
        "cpu_us": statistics.median(per_request) if per_request else None,
        # Half the range over the rounds, relative to the median: how far to trust the CPU column.
        "cpu_spread": (max(per_request) - min(per_request)) / 2 / statistics.median(per_request)
        if per_request else None,
        "capacity": statistics.median(capacity) if capacity else None,
        "share": statistics.median([r["cpu"] / r["wall"] for r in rows]) if rows else None,
        "p50": median_of(rows, "p50"),
        "p99": median_of(rows, "p99"),
        "errors": sum(r["errors"] for r in rows),
    }


WORKLOADS = [
    ("keepalive", "keep-alive, 64 connections"),
    ("pipelined", "pipelined 16 deep, 64 conns"),
    ("close", "new connection per request"),
    ("conns1000", "1,000 connections"),
    ("twocores", "2 cores unpinned, 64 conns"),
]


def print_load_table(results):
    runs = [r for r in results if r["kind"] == "wrk"]
    if not runs:
        return
    header = (f"{'workload':<29} {'server':<8} {'req/s':>8} {'CPU us/req':>10} {'+-':>4} {'req/CPU-s':>10} "
              f"{'srv CPU':>7} {'p50':>8} {'p99':>8} {'errors':>6}")
    print(header)
    print("-" * len(header))
    for key, title in WORKLOADS:
        summary = {s: summarise([r for r in runs if r["workload"] == key and r["server"] == s]) for s in SERVERS}
        if not any(v["rounds"] for v in summary.values()):
            continue
        shown = [server for server in SERVERS if summary[server]["rounds"]]
        for i, server in enumerate(shown):
            v = summary[server]
            print(f"{title if i == 0 else '':<29} {server:<8} {format_rate(v['rps']):>8} "
                  f"{v['cpu_us']:>10.2f} {v['cpu_spread']:>4.0%} {format_rate(v['capacity']):>10} {v['share']:>7.0%} "
                  f"{format_latency(v['p50']):>8} {format_latency(v['p99']):>8} {v['errors']:>6}")
        n = summary[ANCHOR]
        for server in (DAEMON, ASIO):
            d = summary[server]
            if d["rounds"] and n["rounds"]:
                print(f"{'':<29} {ratio_label(server):<8} {format_ratio(d['rps'], n['rps']):>8} "
                      f"{format_ratio(d['cpu_us'], n['cpu_us']):>10} {'':>4} "
                      f"{format_ratio(d['capacity'], n['capacity']):>10} {'':>7} "
                      f"{format_ratio(d['p50'], n['p50']):>8} {format_ratio(d['p99'], n['p99']):>8}")


def print_memory(results):
    rss = {r["server"]: r for r in results if r["kind"] == "rss"}
    idle = {r["server"]: r for r in results if r["kind"] == "idle"}
    if not rss and not idle:
        return
    print()
    print(f"{'memory':<29} {'server':<8} {'VmRSS at start':>14} {'idle conns':>10} {'VmRSS then':>10} "
          f"{'per connection':>14}")
    per = {}
    for server in SERVERS:
        if server not in rss and server not in idle:
            continue
        start = f"{rss[server]['kib']} KiB" if server in rss else "-"
        if server in idle:
            i = idle[server]
            per[server] = (i["after_kib"] - i["before_kib"]) * 1024 / i["connections"]
            line = f"{i['connections']:>10} {str(i['after_kib']) + ' KiB':>10} {per[server]:>12.0f} B"
        else:
            line = f"{'-':>10} {'-':>10} {'-':>14}"
        print(f"{'':<29} {server:<8} {start:>14} {line}")
    for server in (DAEMON, ASIO):
        if server in rss and ANCHOR in rss:
            per_ratio = format_ratio(per.get(server), per.get(ANCHOR)) if per.get(ANCHOR) else "-"
            print(f"{'':<29} {ratio_label(server):<8} {format_ratio(rss[server]['kib'], rss[ANCHOR]['kib']):>14} "
                  f"{'':>10} {'':>10} {per_ratio:>14}")


def print_parser(path):
    with open(path) as f:
        report = json.load(f)
    rows = [b for b in report["benchmarks"] if b.get("aggregate_name", "median") == "median"]
    if not rows:
        return
    print()
    print(f"{'parser benchmark (median)':<29} {'ns/request':>10} {'MB/s':>8}")
    for b in rows:
        name = b.get("run_name", b["name"]).replace("parserFeed/", "RequestParser::feed ").replace(
            "exchange/", "HttpExchange::onInput ")
        per_request = b["per_request"] * 1e9
        print(f"  {name:<42} {per_request:>8.1f} {b.get('bytes_per_second', 0) / 1e6:>8.0f}")


def command_table(args):
    results = read_results(args.results) if os.path.exists(args.results) else []
    print_load_table(results)
    print_memory(results)
    if args.parser and os.path.exists(args.parser):
        print_parser(args.parser)
    if args.note:
        print()
        for note in args.note:
            print(note)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command_name", required=True)

    sub.add_parser("port").set_defaults(run=command_port)

    p = sub.add_parser("wait")
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float, nargs="?", default=10.0)
    p.set_defaults(run=command_wait)

    p = sub.add_parser("quiet")
    p.add_argument("seconds", type=float, nargs="?", default=2.0)
    p.set_defaults(run=command_quiet)

    p = sub.add_parser("threads")
    p.add_argument("pid", type=int)
    p.set_defaults(run=command_threads)

    p = sub.add_parser("rss")
    for name in ("--results", "--server"):
        p.add_argument(name, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.set_defaults(run=command_rss)

    p = sub.add_parser("measure")
    for name in ("--results", "--workload", "--server"):
        p.add_argument(name, required=True)
    p.add_argument("--round", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("command", nargs=argparse.REMAINDER)
    p.set_defaults(run=command_measure)

    p = sub.add_parser("idle")
    for name in ("--results", "--server"):
        p.add_argument(name, required=True)
    for name in ("--pid", "--port", "--connections"):
        p.add_argument(name, type=int, required=True)
    p.set_defaults(run=command_idle)

    p = sub.add_parser("table")
    p.add_argument("--results", required=True)
    p.add_argument("--parser")
    p.add_argument("--note", action="append")
    p.set_defaults(run=command_table)

    args = parser.parse_args()
    sys.exit(args.run(args) or 0)


if __name__ == "__main__":
    main()
