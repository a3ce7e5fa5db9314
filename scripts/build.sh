#!/usr/bin/env bash
# scripts/build.sh BUILD_DIR [cmake options...]: configures (once) and builds one build tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<EOF
usage: scripts/build.sh BUILD_DIR [cmake options...]

Configures BUILD_DIR with CMake and Ninja when it has no build.ninja yet (the options apply to
that first configuration only, e.g. -DSANITIZE=address,undefined or -DBUILD_BENCHMARKS=OFF),
then builds everything in it with as many jobs as there are cores.
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") usage >&2; exit 2 ;;
esac
dir=$1
shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)"
