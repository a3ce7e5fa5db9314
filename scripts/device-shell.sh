#!/usr/bin/env bash
# A shell on the simulated device started by scripts/run.sh: the host tools of the device's build
# tree (service, getprop, setprop, devsim) come first on PATH and DEVICE_ROOT names the device
# root. With arguments, runs them as one command instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
usage: scripts/device-shell.sh [--] [COMMAND [ARGUMENTS...]]

A shell on the simulated device that scripts/run.sh started: the host tools (service, getprop,
setprop, devsim) of the build tree that run.sh took for that device first on PATH, and
DEVICE_ROOT set (default out/device, or as already set). With a command, runs that command
there instead of an interactive shell.

The build tree: the one the running device was built in (run.sh writes it to
\$DEVICE_ROOT/run/bin-dir), else as run.sh chooses it: KQ_BUILD_DIR, else build/ once the test
command has configured it, else out/build.

Exit status: the command's or the shell's; 2 for wrong arguments.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --) shift ;;
  -*) echo "device-shell.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
. "$top/scripts/settings.sh"
export DEVICE_ROOT=$device_root

bin=""
if [ -f "$DEVICE_ROOT/run/bin-dir" ]; then
  bin=$(head -n 1 "$DEVICE_ROOT/run/bin-dir")
  [ -x "$bin/service" ] || bin=""
fi
[ -n "$bin" ] || bin=$build_tree/bin
if [ ! -x "$bin/service" ]; then
  echo "device-shell.sh: no host tools in $bin; ./scripts/run.sh builds them" >&2
  exit 1
fi
export PATH="$bin:$PATH"
if [ $# -gt 0 ]; then exec -- "$@"; fi
echo "device shell on $DEVICE_ROOT, tools from $bin (exit to leave)"
exec bash --norc -i
