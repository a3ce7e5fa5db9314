#!/usr/bin/env bash
# The main job: builds the project, boots a simulated device (devsim) on a device root, starts the
# three services on it and stays in the foreground with their log and a live view of the LEDs.
# Ctrl-C stops everything and unmounts. DEVICE_ROOT chooses the device root (default out/device).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KQ_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$build"

bin="$build/bin"
root=${DEVICE_ROOT:-$top/out/device}
mkdir -p "$root"
root=$(cd "$root" && pwd)
run="$root/run"
log="$run/device.log"

# Sample settings of one hardware variant, and the boot effect.
properties=(
  "vendor.boot.led_effect=/vendor/etc/leds/wave_fast.xml"
  "ro.vendor.hardwareinfo_index=1"
  "ro.boot.dtbo_overlay_st=storageId-0_FindIdOK_overlayId-5-OK"
)
services=(rgb_leds_service hardware_info_service shell_service)

pids=()
cleanup() {
  trap - INT TERM EXIT
  printf '\e[r\n'  # the whole terminal scrolls again
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$run"/binder/* "$run/main.pids"
  echo "device stopped; nothing left running on $root"
  exit 0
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
mkdir -p "$run"
rm -f "$run"/binder/* "$run/properties" "$run/devsim/ready"
: > "$log"

trap cleanup INT TERM EXIT

"$bin/devsim" "$root" >> "$run/devsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -f "$run/devsim/ready" ] && break; sleep 0.1; done
[ -f "$run/devsim/ready" ] || { echo "devsim did not start:"; cat "$run/devsim.log"; exit 1; }

mkdir -p "$root/vendor/etc"
cp -r "$top/vendor-sample/." "$root/vendor/etc/"
for property in "${properties[@]}"; do
  DEVICE_ROOT="$root" "$bin/setprop" "${property%%=*}" "${property#*=}"
done

for service in "${services[@]}"; do
  [ -x "$bin/$service" ] || { echo "note: $service is not built yet" >> "$log"; continue; }
  # script gives the service a terminal, so its standard output is line-buffered as on a console.
  DEVICE_ROOT="$root" script -qfec "$bin/$service" /dev/null >> "$log" 2>&1 &
  pids+=($!)
done
printf '%s\n' "${pids[@]}" > "$run/main.pids"

cat <<EOT
The simulated device runs on $root.
From another terminal:
  $top/scripts/device-shell.sh            # a shell on the device: service, getprop, setprop, devsim
  DEVICE_ROOT=$root $bin/service list
  DEVICE_ROOT=$root $bin/service call com.kq.rgbleds.IRgbLedsService 1 i32 26 i32 255
  DEVICE_ROOT=$root $bin/getprop
  $bin/devsim ctl $root chip 1-0020 off
Ctrl-C stops the device.
EOT

if [ -t 1 ]; then
  # The LEDs at the top of the terminal; the log scrolls below them.
  "$bin/devsim" view "$root" --top &
  pids+=($!)
  sleep 0.3
fi
tail -n +1 -f "$log" &
pids+=($!)
wait "${pids[0]}"
