#!/usr/bin/env bash
# scripts/bench.sh [ipc_compare options]: installs what the comparison needs (the project's
# packages, and sd-bus, dbus-daemon and gRPC for the peers), builds the benchmarks in build-bench/
# and runs the IPC comparison twice in a row, printing each run's Markdown table and how far the
# two runs' ratios differ; then the device path and the services' memory on devsim. Options go
# to build-bench/bin/ipc_compare (see its --help); the default is two runs of nine rounds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${1:-}" = "--help" ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
# The peers' packages: sd-bus, the message bus, gRPC and its code generator.
"$top/scripts/setup.sh" libsystemd-dev dbus-daemon libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev \
  protobuf-compiler

"$top/scripts/build.sh" "$top/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "$(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$top/build-bench/bin/ipc_compare" --runs 2 "$@"
echo
echo "The device path and the services' memory on devsim:"
echo
"$top/build-bench/bin/device_costs"
