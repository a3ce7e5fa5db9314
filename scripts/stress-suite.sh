#!/usr/bin/env bash
# scripts/stress-suite.sh [options] [RUNS]: runs the plain suite and the ASan/UBSan suite RUNS
# times (default 5) pinned to two cores with two busy loops beside them, the way a small shared
# machine runs them, and prints the failures per test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
usage: scripts/stress-suite.sh [options] [RUNS]

Builds build/ (plain) and build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer) when
needed, then runs both suites RUNS times (default 5), each run pinned with taskset to the CPU
list while two busy loops spin on the same CPUs. At the end it prints every test that failed and
in how many runs; the exit status is 1 when any test failed.

options:
  --cpus LIST    the CPUs to pin to (taskset list, default 0,1); give disjoint lists to
                 stress-suite runs started side by side
  --jobs N       tests run at once by ctest (default: as scripts/test.sh on two cores, 2)
  --busy N       busy loops beside the suite (default 2)
  --suite NAME   only one suite: plain or asan
  --tests REGEX  only the tests whose names match (ctest -R)
  --keep-logs    keep the ctest output of every run (printed where)
  -h, --help     print this and do nothing else
EOF
}

runs=5
cpus=0,1
jobs=2
busy=2
suites=(plain asan)
filter=""
keep=false
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --cpus) cpus=${2:?--cpus needs a list}; shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --busy) busy=${2:?--busy needs a number}; shift 2 ;;
    --suite) suites=("${2:?--suite needs plain or asan}"); shift 2 ;;
    --tests) filter=${2:?--tests needs a regex}; shift 2 ;;
    --keep-logs) keep=true; shift ;;
    -*) echo "stress-suite: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) runs=$1; shift ;;
  esac
done
case "$runs$jobs$busy" in
  *[!0-9]*) echo "stress-suite: RUNS, --jobs and --busy are numbers" >&2; exit 2 ;;
esac
for suite in "${suites[@]}"; do
  case "$suite" in plain|asan) ;; *) echo "stress-suite: no suite $suite" >&2; exit 2 ;; esac
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/kq-stress.XXXXXX")
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
finish() {
  stop_loops
  if $keep; then echo "stress-suite: logs in $logs"; else rm -rf "$logs"; fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

"$top/scripts/setup.sh"
for suite in "${suites[@]}"; do
  case "$suite" in
    plain) "$top/scripts/build.sh" "$top/build" ;;
    asan) "$top/scripts/build.sh" "$top/build-asan" -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF ;;
  esac
done

declare -A failures=()
for run in $(seq 1 "$runs"); do
  for suite in "${suites[@]}"; do
    dir=$top/build
    [ "$suite" = asan ] && dir=$top/build-asan
    log=$logs/$suite-$run.log
    for _ in $(seq 1 "$busy"); do
      taskset -c "$cpus" bash -c 'while :; do :; done' &
      loops+=($!)
    done
    started=$(date +%s)
    status=0
    taskset -c "$cpus" ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" ${filter:+-R "$filter"} >"$log" 2>&1 || status=$?
    stop_loops
    # ctest's summary lists each failed test as "<number> - <name> (<how>)".
    mapfile -t failed < <(sed -n '/^The following tests FAILED:/,$p' "$log" |
                           sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1 (\2)/p')
    summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest exit $status)")
    echo "run $run $suite: $summary, $(( $(date +%s) - started )) s"
    for name in "${failed[@]}"; do
      echo "  failed: $name"
      key="$suite: ${name% (*}"
      failures[$key]=$(( ${failures[$key]:-0} + 1 ))
    done
    if [ ${#failed[@]} -eq 0 ] && [ "$status" -ne 0 ]; then
      failures["$suite: ctest itself (exit $status)"]=$(( ${failures["$suite: ctest itself (exit $status)"]:-0} + 1 ))
    fi
  done
done

echo "== stress-suite: $runs runs of ${suites[*]} on CPUs $cpus with $busy busy loops, -j $jobs"
if [ ${#failures[@]} -eq 0 ]; then
  echo "0 failures"
  exit 0
fi
for key in "${!failures[@]}"; do echo "${failures[$key]} of $runs runs: $key"; done | sort -rn
exit 1
