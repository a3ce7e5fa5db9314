#!/usr/bin/env bash
# A shell on the simulated device started by scripts/run.sh: the host tools (service, getprop,
# setprop, devsim) come first on PATH and DEVICE_ROOT names the device root. With arguments, runs
# them as one command instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -h|--help)
    cat <<EOF
usage: scripts/device-shell.sh [COMMAND [ARGUMENTS...]]

A shell on the simulated device that scripts/run.sh started: build/bin (service, getprop,
setprop, devsim) first on PATH and DEVICE_ROOT set (default out/device, or as already set).
With a command, runs that command there instead of an interactive shell.
EOF
    exit 0 ;;
esac
export DEVICE_ROOT=${DEVICE_ROOT:-$top/out/device}
export PATH="$top/build/bin:$PATH"
if [ $# -gt 0 ]; then exec "$@"; fi
echo "device shell on $DEVICE_ROOT (exit to leave)"
exec bash --norc -i
