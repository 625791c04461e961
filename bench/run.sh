#!/usr/bin/env bash
# Measures the daemon side by side with nginx answering a fixed string, on this machine, and runs
# the parser micro-benchmark. The daemon is measured twice: with its Linux server (epoll, "kestrin")
# and with the Asio server that ships on Windows, built for Linux ("asio"). Prints one table; see
# docs/benchmarks.md.
#
#   bench/run.sh [--rounds N] [--duration SECONDS] [--idle-connections N]
#
# Servers run on CPU 0 and wrk on CPU 1 (except the unpinned two-core workload); the servers take
# turns going first from round to round, and the table shows medians over the rounds. Loopback only; every
# process started here is stopped by pid on exit.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/bench"
rounds=3
duration=5
idle_connections=10000
identification=1c23cf13c25e168d165c66b667c6a922

usage() { sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2-}"; shift $(($# > 1 ? 2 : 1)) ;;
    --duration) duration="${2-}"; shift $(($# > 1 ? 2 : 1)) ;;
    --idle-connections) idle_connections="${2-}"; shift $(($# > 1 ? 2 : 1)) ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in "$rounds" "$duration" "$idle_connections"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -gt 0 ] || { echo "not a positive whole number: $n" >&2; exit 2; }
done
if [ "$(nproc)" -lt 2 ]; then
  echo "needs two CPUs: one for the server, one for the load generator" >&2
  exit 1
fi

"$root/scripts/install-deps.sh" nginx-light wrk

echo "== building the optimised daemon with each server, and the parser benchmark" >&2
cmake --preset release -S "$root" >/dev/null
cmake --build --preset release --target kestrin-daemon kestrin_parser_benchmark >&2
cmake --preset asio -S "$root" >/dev/null
cmake --build --preset asio --target kestrin-daemon >&2
daemon_bin="$root/build/release/kestrin-daemon"
asio_bin="$root/build/asio/kestrin-daemon"
parser_bin="$root/build/release/bench/kestrin_parser_benchmark"

work="$(mktemp -d /tmp/kestrin-bench.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

results="$work/results.jsonl"
helper() { python3 "$bench/compare.py" "$@"; }
# Both servers and the idle-connection client need many descriptors.
ulimit -n "$(ulimit -Hn)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
idle_before="$(helper quiet 2)"

echo "== parser benchmark (CPU 1)" >&2
taskset -c 1 "$parser_bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/parser.json" --benchmark_out_format=json >/dev/null

# start_daemon NAME CPUS [BINARY]: starts the daemon in its own working directory; sets started_pid,
# started_port.
start_daemon() {
  local dir="$work/$1" port bin="${3:-$daemon_bin}"
  port="$(helper port)"
  mkdir -p "$dir/config"
  printf 'port=%s\n' "$port" >"$dir/config/daemon.properties"
  if [ -n "$2" ]; then
    (cd "$dir" && exec taskset -c "$2" "$bin") 2>"$dir/stderr.log" &
  else
    (cd "$dir" && exec "$bin") 2>"$dir/stderr.log" &
  fi
  started_pid=$!
  pids+=("$started_pid")
  started_port="$port"
  helper wait "$port" || { cat "$dir/stderr.log" >&2; exit 1; }
}

# start_nginx NAME WORKERS CPUS: nginx answering every path with the identification string.
start_nginx() {
  local dir="$work/$1" port process_lines
  port="$(helper port)"
  mkdir -p "$dir/temp"
  if [ "$2" -eq 1 ]; then
    process_lines="worker_processes 1;
master_process off;"
  else
    process_lines="worker_processes $2;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$process_lines
daemon off;
pid $dir/nginx.pid;
error_log stderr;
worker_rlimit_nofile $(ulimit -Hn);
events { worker_connections 20000; }
http {
  access_log off;
  # The daemon has no per-connection request limit; do not charge nginx reconnects it would not make.
  keepalive_requests 1000000000;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    # The same accept backlog the daemon asks for (somaxconn).
    listen 127.0.0.1:$port backlog=$(cat /proc/sys/net/core/somaxconn);
    default_type text/plain;
    return 200 "$identification";
  }
}
EOF
  if [ -n "$3" ]; then
    taskset -c "$3" nginx -p "$dir" -c "$dir/nginx.conf" -e stderr 2>"$dir/stderr.log" &
  else
    nginx -p "$dir" -c "$dir/nginx.conf" -e stderr 2>"$dir/stderr.log" &
  fi
  started_pid=$!
  pids+=("$started_pid")
  started_port="$port"
  helper wait "$port" || { cat "$dir/stderr.log" >&2; exit 1; }
}

echo "== starting the servers" >&2
start_daemon daemon-pinned 0;   kestrin_pid=$started_pid; kestrin_port=$started_port
start_nginx nginx-pinned 1 0;   nginx_pid=$started_pid;   nginx_port=$started_port
start_daemon asio-pinned 0 "$asio_bin"; asio_pid=$started_pid; asio_port=$started_port
start_daemon daemon-free "";    kestrin2_pid=$started_pid; kestrin2_port=$started_port
start_nginx nginx-free 2 "";    nginx2_pid=$started_pid;   nginx2_port=$started_port
start_daemon asio-free "" "$asio_bin"; asio2_pid=$started_pid; asio2_port=$started_port
kestrin_threads="$(helper threads "$kestrin_pid")"
asio_threads="$(helper threads "$asio_pid")"
sleep 0.5
helper rss --results "$results" --server kestrin --pid "$kestrin_pid"
helper rss --results "$results" --server asio --pid "$asio_pid"
helper rss --results "$results" --server nginx --pid "$nginx_pid"

echo "== $idle_connections idle keep-alive connections (client on CPU 1)" >&2
taskset -c 1 python3 "$bench/compare.py" idle --results "$results" --server kestrin \
  --pid "$kestrin_pid" --port "$kestrin_port" --connections "$idle_connections"
taskset -c 1 python3 "$bench/compare.py" idle --results "$results" --server asio \
  --pid "$asio_pid" --port "$asio_port" --connections "$idle_connections"
taskset -c 1 python3 "$bench/compare.py" idle --results "$results" --server nginx \
  --pid "$nginx_pid" --port "$nginx_port" --connections "$idle_connections"
sleep 1

wrk_bounded=(timeout --kill-after=5 $((duration + 60)))
# run_workload ROUND NAME SERVER: one wrk run against one server.
run_workload() {
  local round="$1" name="$2" server="$3" pid port url
  local suffix=""
  [ "$name" = twocores ] && suffix=2
  local pid_var="${server}${suffix}_pid" port_var="${server}${suffix}_port"
  pid="${!pid_var}"
  port="${!port_var}"
  url="http://127.0.0.1:$port/"
  local wrk=(wrk --latency -d "${duration}s")
  case "$name" in
    keepalive) wrk+=(-t1 -c64) ;;
    pipelined) wrk+=(-t1 -c64 -s "$bench/pipeline.lua") ;;
    close)     wrk+=(-t1 -c64 -H 'Connection: close') ;;
    conns1000) wrk+=(-t1 -c1000) ;;
    twocores)  wrk+=(-t2 -c64) ;;
  esac
  wrk+=("$url")
  [ "$name" = pipelined ] && wrk+=(-- 16)
  local pin=(taskset -c 1)
  [ "$name" = twocores ] && pin=()
  helper measure --results "$results" --workload "$name" --server "$server" --round "$round" --pid "$pid" \
    -- "${wrk_bounded[@]}" "${pin[@]}" "${wrk[@]}"
  sleep 1
}

echo "== warming up" >&2
for target in "$kestrin_port" "$asio_port" "$nginx_port" "$kestrin2_port" "$asio2_port" "$nginx2_port"; do
  "${wrk_bounded[@]}" taskset -c 1 wrk -t1 -c64 -d1s "http://127.0.0.1:$target/" >/dev/null
done

workloads=(keepalive pipelined close conns1000 twocores)
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds" >&2
  for name in "${workloads[@]}"; do
    # Rotate which server goes first, so that drift in the machine's load falls on all of them.
    case $((round % 3)) in
      1) order=(kestrin asio nginx) ;;
      2) order=(nginx kestrin asio) ;;
      0) order=(asio nginx kestrin) ;;
    esac
    for server in "${order[@]}"; do run_workload "$round" "$name" "$server"; done
  done
done
idle_after="$(helper quiet 2)"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "kestrin-daemon vs nginx $(nginx -v 2>&1 | sed 's|.*nginx/||'), wrk $(wrk -v 2>&1 | sed -n 's/^wrk \([^ ]*\).*/\1/p'),"\
  "$rounds rounds of ${duration}s, medians; $(nproc) CPUs: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo
helper table --results "$results" --parser "$work/parser.json" \
  --note "Servers on CPU 0 (taskset -c 0), wrk on CPU 1, except '2 cores unpinned': both unpinned, nginx with 2 workers." \
  --note "kestrin: the daemon with its epoll server; asio: the daemon with the Asio server that ships on Windows." \
  --note "The daemon runs one event loop per processor it may use: pinned to CPU 0 it ran $kestrin_threads thread(s) (asio: $asio_threads)." \
  --note "nginx: 1 worker (master_process off) when pinned; keepalive_requests raised and listen backlog = somaxconn, as the daemon." \
  --note "CPU us/req and req/CPU-s: the server's own utime+stime (/proc/<pid>/stat, workers included) over wrk's request count;" \
  --note "  +-: half the range of CPU us/req over the rounds, relative to the median." \
  --note "srv CPU: server CPU time over wall time (100% = one core busy); below that, wrk's core is the limit and" \
  --note "  req/s cannot rank the servers: compare CPU us/req. Pipelined: wrk gives no usable latency distribution (-)." \
  --note "Idle connections: one answered request on each, then VmRSS growth / count (user-space memory, not kernel socket" \
  --note "  buffers). nginx's start figure includes its slots for worker_connections 20000." \
  --note "Machine: CPU idle over 2 s before the run $idle_before, after $idle_after; load average (1/5/15 min) before" \
  --note "  $load_before, after $load_after. Other work on the machine makes the figures noisy."
