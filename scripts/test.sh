#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs the whole suite twice,
# as a plain build and with AddressSanitizer and UndefinedBehaviorSanitizer (stopping at the first
# report), the concurrency tests once more with ThreadSanitizer, and every fuzz target for a minute
# (after its regression inputs). `--quick` runs the plain build only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

quick=false
[ "${1:-}" = "--quick" ] && quick=true
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

run_suite() {  # name build-dir ctest-filter [cmake options]
  local name=$1 dir=$2 filter=$3
  shift 3
  echo "== $name: build"
  "$top/scripts/build.sh" "$dir" "$@"
  echo "== $name: test"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" ${filter:+-R "$filter"})
}

# The tests whose point is threads meeting: the transport and thread pool, the shared objects of
# the platform, concurrent service calls and the load tests.
concurrency='platform_(transport|threadpool|identity|binder|refbase|log|properties)_test|robustness_security_test|Concurren|Load|shell_service_test.*Wait'

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite plain "$top/build" ""
$quick && exit 0
run_suite "address,undefined" "$top/build-asan" "" -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
run_suite thread "$top/build-tsan" "$concurrency" -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
echo "== fuzz"
"$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
