#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds the libFuzzer targets in build-fuzz (clang, ASan + UBSan),
# replays the committed regression inputs of every target, then fuzzes all targets in parallel,
# one process each, for SECONDS (default 60). Each target starts from a scratch copy of its
# committed corpus; new inputs go to the copy only. Exits non-zero and prints the reproducer's
# path when a target crashes, leaks, times out or runs out of memory.
#
# Environment: FUZZ_BUILD_DIR (default <top>/build-fuzz), FUZZ_WORK_DIR (default a new
# temporary directory, kept when something was found), FUZZ_JOBS (build parallelism, default 6).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
jobs=${FUZZ_JOBS:-6}

usage() {
  cat <<EOF
usage: scripts/fuzz.sh [SECONDS]

Builds the libFuzzer targets in \$FUZZ_BUILD_DIR (default build-fuzz/, clang with ASan + UBSan),
replays every target's committed regression inputs, then fuzzes all targets in parallel for
SECONDS (default 60) each, starting from scratch copies of the committed corpora. Exits 1 and
prints each reproducer's path when a target crashes, leaks, times out or runs out of memory.

environment: FUZZ_BUILD_DIR, FUZZ_WORK_DIR (default a new temporary directory, kept when
something was found), FUZZ_JOBS (build jobs, default 6)
EOF
}
case "$seconds" in
  -h|--help) usage; exit 0 ;;
  ''|*[!0-9]*) usage >&2; exit 2 ;;
esac

"$top/scripts/setup.sh"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja \
    -DBUILD_FUZZERS=ON -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
fi
cmake --build "$build" --target fuzzers --parallel "$jobs"

targets=()
for source in "$top"/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" _fuzzer.cpp)
  [ -x "$build/bin/${name}_fuzzer" ] && targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built in $build" >&2
  exit 1
fi

work=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kq-fuzz.XXXXXX")}
mkdir -p "$work"
# An interrupted run leaves no work directory that it made itself.
if [ -z "${FUZZ_WORK_DIR:-}" ]; then
  trap 'rm -rf "$work"; exit 130' INT
  trap 'rm -rf "$work"; exit 143' TERM
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The targets' output (the services' log lines) is discarded; libFuzzer and the sanitizers
# report through their own descriptor.
common=(-timeout=10 -rss_limit_mb=2048 -close_fd_mask=3)

failed=0

# Fixed-input runs of the committed regression inputs: every input once, nothing mutated.
for name in "${targets[@]}"; do
  regressions="$top/fuzz/regressions/$name"
  [ -d "$regressions" ] || continue
  inputs=("$regressions"/*)
  [ -e "${inputs[0]}" ] || continue
  mkdir -p "$work/$name/tmp"
  for input in "${inputs[@]}"; do
    if ! TMPDIR="$work/$name/tmp" "$build/bin/${name}_fuzzer" "${common[@]}" "$input" \
        >"$work/$name/regression-$(basename "$input").log" 2>&1; then
      echo "fuzz: $name fails on the regression input $input"
      echo "      log: $work/$name/regression-$(basename "$input").log"
      failed=1
    fi
  done
done

# The fuzzing runs, all at once.
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts" "$work/$name/tmp"
  if [ -d "$top/fuzz/corpus/$name" ]; then
    cp -R "$top/fuzz/corpus/$name/." "$work/$name/corpus/"
  fi
  dictionary=()
  [ -f "$top/fuzz/$name.dict" ] && dictionary=(-dict="$top/fuzz/$name.dict")
  TMPDIR="$work/$name/tmp" "$build/bin/${name}_fuzzer" "${common[@]}" "${dictionary[@]}" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
    "$work/$name/corpus" >"$work/$name/fuzz.log" 2>&1 &
  pids+=($!)
done

for index in "${!targets[@]}"; do
  name=${targets[$index]}
  if wait "${pids[$index]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/fuzz.log" | tail -1)
    echo "fuzz: $name: ${runs:-?} runs, nothing found"
    continue
  fi
  failed=1
  echo "fuzz: $name FAILED (log: $work/$name/fuzz.log)"
  found=0
  for artifact in "$work/$name/artifacts/"*; do
    [ -e "$artifact" ] || continue
    found=1
    echo "      reproducer: $artifact"
    echo "      replay:     $build/bin/${name}_fuzzer $artifact"
  done
  [ "$found" -eq 1 ] || echo "      (no reproducer was written; see the log)"
  grep -m 5 -E 'ERROR:|SUMMARY:|runtime error|fuzz check failed' "$work/$name/fuzz.log" | sed 's/^/      /' || true
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: failures found; everything is kept in $work"
  exit 1
fi
if [ -z "${FUZZ_WORK_DIR:-}" ]; then
  rm -rf "$work"
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
