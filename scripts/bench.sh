#!/usr/bin/env bash
# The benchmarks beside their alternatives: installs what the comparison needs, builds the
# benchmarks in build-bench/ and runs the IPC comparison twice in a row, then the device path and
# the services' memory on devsim.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
  cat <<'EOT'
usage: scripts/bench.sh [ipc_compare options]

Installs what the comparison needs (the project's packages, and sd-bus, dbus-daemon and gRPC for
the peers: scripts/setup.sh bench), builds the benchmarks in build-bench/ and runs the IPC
comparison twice in a row, printing each run's Markdown table and how far the two runs' ratios
differ; then the device path and the services' memory on devsim (device_costs). The options go to
build-bench/bin/ipc_compare (see build-bench/bin/ipc_compare --help); the default is two runs of
nine rounds. docs/performance.md has the figures of the development machine.

  -h, --help  print this and do nothing else
EOT
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

"$top/scripts/setup.sh" bench
"$top/scripts/build.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH_PEERS=ON >/dev/null
echo "$(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$top/build-bench/bin/ipc_compare" --runs 2 "$@"
echo
echo "The device path and the services' memory on devsim:"
echo
"$top/build-bench/bin/device_costs"
