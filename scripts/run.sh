#!/usr/bin/env bash
# The main job: builds the programs the device needs, boots a simulated device (devsim) on a device
# root, starts the three services on it and stays in the foreground with their log, a live view of
# the LEDs in the terminal and the web view. Ctrl-C stops everything and unmounts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOT'
usage: scripts/run.sh [--replace] [--port PORT]

Builds the programs the device needs, boots the simulated device on a device root, starts the
three services on it and stays in the foreground: in a terminal with the LEDs at the top and the
services' log below them. It also serves the web view on 127.0.0.1 and prints its address with
the access token. Ctrl-C stops the device, unmounts it and leaves nothing running.

  --replace    stop the device that already runs on the same root, then start (without it,
               run.sh refuses to start a second device on a root)
  --port PORT  serve the web view on this port of 127.0.0.1 (default: a free port)
  -h, --help   print this and do nothing else

Environment: DEVICE_ROOT is the device root (default out/device), KQ_BUILD_DIR the build tree
(default: build/ when the test command has configured it, else out/build). Exit status: 0 after Ctrl-C, 1 when the device cannot start, 2 for wrong arguments.
EOT
}

replace=false
port=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --replace) replace=true ;;
    --port) [ $# -ge 2 ] || { echo "run.sh: --port needs a port (see --help)" >&2; exit 2; }; port=$2; shift ;;
    --port=*) port=${1#--port=} ;;
    *) echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$port" ] && { ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; }; then
  echo "run.sh: --port needs a port from 1 to 65535" >&2
  exit 2
fi

# The build tree: KQ_BUILD_DIR, else the test command's build/ once it is configured, else a tree
# of the device's own: a release build without the benchmarks (whose configuration alone takes
# most of a minute).
if [ -n "${KQ_BUILD_DIR:-}" ]; then
  build=$KQ_BUILD_DIR
elif [ -f "$top/build/build.ninja" ]; then
  build=$top/build
else
  build=$top/out/build
fi
bin="$build/bin"
root=${DEVICE_ROOT:-$top/out/device}
mkdir -p "$root/run"
root=$(cd "$root" && pwd)
run="$root/run"
log="$run/device.log"

# One device per root. run.sh holds the lock on descriptor 9 for as long as it runs; nothing it
# starts inherits it, so a run.sh killed outright leaves the lock free for the next one.
exec 9>>"$run/run.lock"
if ! flock -n 9; then
  holder=$(cat "$run/run.pid" 2>/dev/null || true)
  if ! $replace; then
    echo "run.sh: a device already runs on $root${holder:+ (run.sh, pid $holder)}; stop it with Ctrl-C there, or use --replace" >&2
    exit 1
  fi
  echo "run.sh: stopping the device that runs on $root${holder:+ (pid $holder)}"
  [ -n "$holder" ] && kill -TERM "$holder" 2>/dev/null || true
  flock -w 30 9 || { echo "run.sh: the device on $root did not stop within 30 s" >&2; exit 1; }
fi
echo $$ > "$run/run.pid"

"$top/scripts/setup.sh"
programs=(devsim rgb_leds_service hardware_info_service shell_service service getprop setprop)
if [ ! -f "$build/build.ninja" ]; then
  echo "run.sh: configuring $build"
  options=()
  [ "$build" = "$top/out/build" ] && options=(-DBUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release)
  cmake -S "$top" -B "$build" -G Ninja "${options[@]}" >/dev/null
fi
echo "run.sh: building ${programs[*]}"
if ! cmake --build "$build" --parallel "$(nproc)" --target "${programs[@]}"; then
  echo "run.sh: the build failed" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  [ -x "$bin/$program" ] || { echo "run.sh: $bin/$program was not built" >&2; exit 1; }
done

# Sample settings of one hardware variant, and the boot effect.
properties=(
  "vendor.boot.led_effect=/vendor/etc/leds/wave_fast.xml"
  "ro.vendor.hardwareinfo_index=1"
  "ro.boot.dtbo_overlay_st=storageId-0_FindIdOK_overlayId-5-OK"
)
services=(rgb_leds_service hardware_info_service shell_service)
interactive=false
[ -t 1 ] && interactive=true

pids=()
service_pids=()
cleanup() {
  local status=$1
  trap - INT TERM EXIT
  # The services and the views first, devsim last, so that nothing holds its files at the unmount.
  local i pid child
  # A service is stopped itself, not through its script, which would report the signal and then
  # ends quietly with it.
  for pid in "${service_pids[@]}"; do
    child=$(pgrep -P "$pid" 2>/dev/null || true)
    kill ${child:-$pid} 2>/dev/null || true
  done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  for (( i=${#pids[@]}-1; i>=0; i-- )); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -f "$run"/binder/* "$run/main.pids" "$run/run.pid"
  # A clean screen with one closing line.
  $interactive && printf '\e[0m\e[r\e[H\e[2J'
  echo "device stopped; nothing left running on $root"
  exit "$status"
}

# A run after a crash: end what the last run left and clear its mounts and sockets.
if [ -f "$run/main.pids" ]; then
  while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$run/main.pids"
  sleep 0.5
fi
for mount in "$root/sys" "$root/dev"; do
  if grep -qs " $mount " /proc/self/mountinfo; then
    fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  fi
done
rm -f "$run"/binder/* "$run/properties" "$run/devsim/ready" "$run/devsim/web-url"
: > "$log"
: > "$run/devsim.log"

trap 'cleanup 0' INT TERM
trap 'cleanup $?' EXIT

"$bin/devsim" "$root" --web${port:+=$port} >> "$run/devsim.log" 2>&1 9>&- &
pids+=($!)
for _ in $(seq 100); do [ -f "$run/devsim/ready" ] && break; kill -0 "${pids[0]}" 2>/dev/null || break; sleep 0.1; done
if [ ! -f "$run/devsim/ready" ]; then
  echo "run.sh: devsim did not start: $(tail -n 1 "$run/devsim.log")" >&2
  exit 1
fi
url=$(cat "$run/devsim/web-url")

mkdir -p "$root/vendor/etc"
cp -r "$top/vendor-sample/." "$root/vendor/etc/"
for property in "${properties[@]}"; do
  DEVICE_ROOT="$root" "$bin/setprop" "${property%%=*}" "${property#*=}"
done

for service in "${services[@]}"; do
  # script gives the service a terminal, so its standard output is line-buffered as on a console
  # and the log keeps the order of events. (stdbuf would preload a library, which a sanitizer
  # build refuses.) Its own session keeps Ctrl-C from script, which would report it.
  DEVICE_ROOT="$root" setsid script -qfec "exec $bin/$service" /dev/null >> "$log" 2>&1 9>&- &
  pids+=($!)
  service_pids+=($!)
done
printf '%s\n' "${pids[@]}" > "$run/main.pids"

banner() {
  cat <<EOT
The simulated device runs on $root.
Web view: $url
From another terminal:
  $top/scripts/device-shell.sh            # a shell on the device: service, getprop, setprop, devsim
  DEVICE_ROOT=$root $bin/service call com.kq.rgbleds.IRgbLedsService 2 i32 26 i32 255
  DEVICE_ROOT=$root $bin/service call com.kq.rgbleds.IRgbLedsService 1 i32 26 i32 16744448
  $bin/devsim ctl $root chip 1-0020 off
Ctrl-C stops the device.
EOT
}

if $interactive; then
  # The LEDs at the top of the terminal; the banner and the log scroll below them.
  "$bin/devsim" view "$root" --top 9>&- &
  pids+=($!)
  sleep 0.3
  banner
else
  banner
  echo "Standard output is not a terminal, so there is no LED view here: open the web view above,"
  echo "or run this in a terminal. The services' log follows; it is also in $log."
fi
tail -n +1 -f "$log" 9>&- &
pids+=($!)
wait "${pids[0]}"
