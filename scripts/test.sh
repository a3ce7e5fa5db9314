#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs the whole suite twice,
# as a plain build and with AddressSanitizer and UndefinedBehaviorSanitizer (stopping at the first
# report), the concurrency tests (CTest label "concurrency") once more with ThreadSanitizer, and
# every fuzz target for a minute (after its regression inputs). Each stage's time is printed at its
# end. Everything the run starts carries its own temporary directory: when the run ends, however
# it ends (Ctrl-C included), no process, mount or device root of it is left.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
usage: scripts/test.sh [options]

Runs, in this order, stopping at the first stage that fails:
  setup     scripts/setup.sh test: the Debian packages that are missing
  plain     build build/ and run every test
  python    the Python client's tests and examples (tests/python, examples/python), on build/
  asan      build build-asan/ with AddressSanitizer + UndefinedBehaviorSanitizer, every test
  tsan      build build-tsan/ with ThreadSanitizer, the tests labelled "concurrency"
  fuzz      scripts/fuzz.sh: every fuzz target, ${FUZZ_SECONDS:-60} s each (FUZZ_SECONDS, default 60)
and prints the time of each stage as it ends, and all of them at the end.

options:
  --quick          setup, the plain suite and the Python tests only
  --tests REGEX    only the tests whose names match (ctest -R), in every suite
  --build-dir DIR  the plain suite's build tree (default build/)
  --no-build       run the suites on the build trees as they are
  -h, --help       print this and do nothing else

Tests run ctest -j min(cores, 8). The run's temporary files, device roots included, live in a
directory of its own under \$TMPDIR, removed at the end.
EOF
}

quick=false
filter=""
plain_dir=$top/build
build=true
# The value of an option that takes one, or a usage error (exit 2) when there is none.
value_of() {  # option remaining-argument-count [value]
  if [ "$2" -lt 2 ] || [ -z "${3:-}" ]; then
    echo "test.sh: $1 needs $([ "$1" = --tests ] && echo "a regex" || echo "a directory") (see --help)" >&2
    exit 2
  fi
  printf '%s' "$3"
}
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --quick) quick=true; shift ;;
    --tests) filter=$(value_of "$1" $# "${2:-}"); shift 2 ;;
    --build-dir) plain_dir=$(value_of "$1" $# "${2:-}"); shift 2 ;;
    --no-build) build=false; shift ;;
    *) echo "test.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
cd "$top"

# The run's own directory: TMPDIR of everything below, and the mark by which the clean-up finds
# what the run started (KQ_TEST_RUN in a process's environment). Readable by all, as services
# under test may run as other users.
outer_tmp=${TMPDIR:-/tmp}
run=$(mktemp -d "$outer_tmp/kq-test.XXXXXX")
chmod 755 "$run"
export TMPDIR=$run KQ_TEST_RUN=$run

# The processes of this run other than this shell, by their environment (shell built-ins only:
# a helper process would carry the mark itself).
run_processes() {
  local entry pid variable
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" = $$ ] && continue
    { while IFS= read -r -d '' variable; do
        if [ "$variable" = "KQ_TEST_RUN=$run" ]; then echo "$pid"; break; fi
      done < "$entry/environ"; } 2>/dev/null || true
  done
}

cleanup() {
  local status=$? pids="" left="" mount_point
  set +e
  trap '' INT TERM HUP
  # devsim unmounts as it stops on SIGTERM; what is still there after five seconds is killed.
  pids=$(run_processes)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
      left=$(run_processes)
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -n "$left" ] && kill -KILL $left 2>/dev/null || true
  fi
  # Mounts under the run's directory, deepest first (the mount point is field 5).
  while read -r mount_point; do
    umount -l "$mount_point" 2>/dev/null || fusermount3 -u -z "$mount_point" 2>/dev/null || true
  done < <(awk -v run="$run/" 'index($5, run) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  rm -rf --one-file-system "$run" 2>/dev/null || true
  [ -z "$stage" ] || end_stage "$([ "$status" -ge 128 ] && echo stopped || echo failed)"
  print_times
  exit "$status"
}

stage_names=()
stage_times=()
stage_started=0
stage=""
begin_stage() { echo "== $1"; stage=$1; stage_started=$(date +%s); }
end_stage() {  # [how it ended]
  local seconds=$(( $(date +%s) - stage_started ))
  stage_names+=("$stage${1:+ ($1)}")
  stage_times+=("$seconds")
  echo "== $stage${1:+ ($1)}: $((seconds / 60)) min $((seconds % 60)) s"
  stage=""
}
print_times() {
  [ ${#stage_names[@]} -gt 0 ] || return 0
  local total=0 i
  echo "== stage times"
  for i in "${!stage_names[@]}"; do
    printf '   %-14s %5d s\n' "${stage_names[$i]}" "${stage_times[$i]}"
    total=$((total + stage_times[i]))
  done
  printf '   %-14s %5d s (%d min %d s)\n' total "$total" $((total / 60)) $((total % 60))
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

run_suite() {  # stage build-dir "ctest selection" [cmake options]
  local name=$1 dir=$2 selection=$3
  shift 3
  begin_stage "$name"
  if $build; then "$top/scripts/build.sh" "$dir" "$@"; fi
  # shellcheck disable=SC2086 # the selection is a list of ctest arguments
  # The JUnit report of each suite (test-results.xml in its build tree), for CI to show.
  (cd "$dir" && ctest --output-on-failure --output-junit test-results.xml --timeout 600 -j "$jobs" $selection ${filter:+-R "$filter"})
  end_stage
}

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

begin_stage setup
"$top/scripts/setup.sh" test
end_stage
run_suite plain "$plain_dir" ""
# The Python package's tests and examples (pytest from Debian) on the plain build's programs; with
# --tests, only when the regex matches "python".
if [ -z "$filter" ] || [[ python =~ $filter ]]; then
  begin_stage python
  (cd "$top" && KQ_BUILD_DIR=$plain_dir PYTHONPATH=$top/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -p kqdevice.pytest_plugin -p no:cacheprovider -q tests/python examples/python)
  end_stage
fi
$quick && exit 0
run_suite asan "$top/build-asan" "" -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
run_suite tsan "$top/build-tsan" "-L concurrency" -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
begin_stage fuzz
# What a fuzzer finds is kept (fuzz.sh prints where): outside the run's directory.
TMPDIR=$outer_tmp "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
end_stage
