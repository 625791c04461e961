#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer;
# preset "fuzz", folder build/fuzz) and runs each for a bounded time. Fails when any target
# finds a crash, a leak, undefined behaviour, a broken invariant, a hang or runaway memory.
#
#   fuzz/run.sh [seconds-per-target] [target...]      (default: 60 seconds, every target)
#
# The checked-in seeds (fuzz/corpus/<target>) and regression inputs (fuzz/regressions/<target>)
# are only read; what the fuzzer learns goes to build/fuzz/corpus/<target>, findings to
# build/fuzz/findings/<target>. A finding, once fixed, belongs in fuzz/regressions/<target>,
# where the normal test run replays it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request_parser http_exchange http_exchange_split response_path config_reader)

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target "${targets[@]/#/fuzz_}"

declare -A dict=([request_parser]=http [http_exchange]=http [http_exchange_split]=http
                 [response_path]=path [config_reader]=config)
# Long enough to cross the line reader's 4096-byte buffer and to pipeline many requests.
declare -A max_len=([request_parser]=8192 [http_exchange]=16384 [http_exchange_split]=16384
                    [response_path]=8192 [config_reader]=12288)

build="$root/build/fuzz"
failed=()
summary=()
for target in "${targets[@]}"; do
  [ -n "${dict[$target]:-}" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  inputs=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/regressions/$target" ] && inputs+=("$root/fuzz/regressions/$target")
  echo "== fuzz $target: ${seconds}s ==" >&2
  status=0
  "$build/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$target]}" \
    -dict="$root/fuzz/dict/${dict[$target]}.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "${inputs[@]}" >"$log" 2>&1 || status=$?
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  execs="$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}' || true)"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -n 60 "$log" >&2
    summary+=("$target: FINDING (exit $status), input saved in $findings/, log $log")
  else
    summary+=("$target: ${execs:-?} runs, ${done_line#*DONE   }")
  fi
done

echo "== fuzz summary ==" >&2
printf '%s\n' "${summary[@]}" >&2
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
