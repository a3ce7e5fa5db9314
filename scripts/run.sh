#!/usr/bin/env bash
# The main job: builds the programs the device needs, boots a simulated device (devsim) on a device
# root, starts the three services on it as the device's init would (host_init, from device/*.rc)
# and stays in the foreground with their log, a live view of the LEDs in the terminal and the web
# view. Ctrl-C stops everything and unmounts. --detach runs the same device in the background.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOT'
usage: scripts/run.sh [options]

Builds the programs the device needs, boots the simulated device on a device root, starts the
three services on it and stays in the foreground: in a terminal with the LEDs at the top and the
services' log below them. It also serves the web view on 127.0.0.1 and prints its address with
the access token. Ctrl-C stops the device, unmounts it and leaves nothing running.

  --detach            start the device in the background and return once all three services
                      answer (exit 1, with the reason, when they do not within --wait seconds)
  --stop              stop the device that runs on the device root (started either way)
  --wait SECONDS      how long --detach waits for the services (default 60)
  --replace           stop the device that already runs on the same root, then start (without
                      it, run.sh refuses to start a second device on a root)
  --port PORT         serve the web view on this port of 127.0.0.1 (default: a free port)
  --variant N         the sample hardware variant 1, 2 or 3 (default 1): its
                      ro.vendor.hardwareinfo_index and ro.boot.dtbo_overlay_st
  --prop NAME=VALUE   set this property before the services start (repeatable; it wins over
                      --variant and --boot-effect; a ro.* property stays read-only afterwards)
  --boot-effect FILE  the boot effect (vendor.boot.led_effect): a file of /vendor/etc/leds/ by
                      name (breathe_green.xml), a device path (/vendor/etc/leds/x.xml), or a
                      file of this machine (./my.xml), which is copied to /vendor/etc/leds/
  --no-build          run the programs as they are in the build tree (no set-up, no build)
  --vendor DIR        copy DIR over the device's /vendor/etc after the samples: your own effect
                      files in DIR/leds/, your hardware description as DIR/hardwareInfo.xml
  -h, --help          print this and do nothing else

Environment: DEVICE_ROOT is the device root (default out/device), KQ_BUILD_DIR the build tree
(default: build/ when the test command has configured it, else out/build), DEVICE_LOG_LIMIT the
size at which the services' log run/device.log is rotated to run/device.log.1 (default 16M).
Exit status: 0 after Ctrl-C or --stop, 1 when the device cannot start or ends by itself, 2 for
wrong arguments.
EOT
}

# The sample hardware variants (vendor-sample/hardwareInfo.xml): index and the boot loader's
# overlay report of each.
declare -A variant_overlays=(
  [1]="storageId-0_FindIdOK_overlayId-5-OK"
  [2]="storageId-0_FindIdOK_overlayId-7-OK"
  [3]="storageId-1_FindIdOK_overlayId-11-OK"
)

fail_usage() { echo "run.sh: $1 (see --help)" >&2; exit 2; }

arguments=("$@")
mode=foreground
replace=false
build_programs=true
port=""
wait_seconds=60
variant=1
boot_effect=""
vendor_dir=""
extra_properties=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --detach) mode=detach ;;
    --stop) mode=stop ;;
    --replace) replace=true ;;
    --no-build) build_programs=false ;;
    --port|--wait|--variant|--prop|--boot-effect|--vendor)
      [ $# -ge 2 ] || fail_usage "$1 needs a value"
      option=$1; value=$2; shift
      case $option in
        --port) port=$value ;;
        --wait) wait_seconds=$value ;;
        --variant) variant=$value ;;
        --prop) extra_properties+=("$value") ;;
        --boot-effect) boot_effect=$value ;;
        --vendor) vendor_dir=$value ;;
      esac ;;
    --port=*) port=${1#--port=} ;;
    *) fail_usage "unknown argument $1" ;;
  esac
  shift
done
if [ -n "$port" ] && { ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; }; then
  fail_usage "--port needs a port from 1 to 65535"
fi
[[ $wait_seconds =~ ^[1-9][0-9]{0,4}$ ]] || fail_usage "--wait needs a number of seconds"
[ -n "${variant_overlays[$variant]:-}" ] || fail_usage "--variant needs 1, 2 or 3 (the sample variants); set others with --prop"
for property in "${extra_properties[@]}"; do
  [[ $property == ?*=* ]] || fail_usage "--prop needs NAME=VALUE, not '$property'"
done
if [ -n "$vendor_dir" ] && [ ! -d "$vendor_dir" ]; then fail_usage "--vendor: $vendor_dir is no directory"; fi
if [ -n "$boot_effect" ] && [[ $boot_effect == */* ]] && [[ $boot_effect != /vendor/* ]] && [ ! -f "$boot_effect" ]; then
  fail_usage "--boot-effect: $boot_effect is no file"
fi

# The build tree and the device root (settings.sh).
. "$top/scripts/settings.sh"
build=$build_tree
bin="$build/bin"
root=$device_root
mkdir -p "$root/run"
root=$(cd "$root" && pwd)
run="$root/run"
log="$run/device.log"

# How a printed command names a path: quoted for a shell, so that a blank does not split it.
quoted() { printf '%q' "$1"; }

# Ends the device whose run.sh holds the lock (pid in run.pid) and waits until the lock is free.
stop_holder() {  # how long to wait
  local holder
  holder=$(cat "$run/run.pid" 2>/dev/null || true)
  [ -n "$holder" ] && kill -TERM "$holder" 2>/dev/null || true
  flock -w "$1" 9
}

# One device per root. run.sh holds the lock on descriptor 9 for as long as the device runs;
# nothing it starts inherits it, so a run.sh killed outright leaves the lock free for the next
# one. A detached device's run.sh gets the lock from the run.sh that started it.
if [ -z "${KQ_RUN_DETACHED:-}" ]; then
  exec 9>>"$run/run.lock"
  if [ "$mode" = stop ]; then
    if flock -n 9; then
      echo "run.sh: no device runs on $root"
      exit 0
    fi
    stop_holder 30 || { echo "run.sh: the device on $root did not stop within 30 s" >&2; exit 1; }
    echo "run.sh: the device on $root stopped"
    exit 0
  fi
  if ! flock -n 9; then
    holder=$(cat "$run/run.pid" 2>/dev/null || true)
    if ! $replace; then
      echo "run.sh: a device already runs on $root${holder:+ (run.sh, pid $holder)}; stop it with Ctrl-C there or run.sh --stop, or use --replace" >&2
      exit 1
    fi
    echo "run.sh: stopping the device that runs on $root${holder:+ (pid $holder)}"
    stop_holder 30 || { echo "run.sh: the device on $root did not stop within 30 s" >&2; exit 1; }
  fi
  echo $$ > "$run/run.pid"

  programs=(devsim rgb_leds_service hardware_info_service shell_service service getprop setprop host_init)
  if $build_programs; then
    "$top/scripts/setup.sh" run
    if [ ! -f "$build/build.ninja" ]; then
      echo "run.sh: configuring $build"
      options=()
      [ "$build" = "$own_build" ] && options=(-DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release)
      cmake -S "$top" -B "$build" -G Ninja "${options[@]}" >/dev/null
    fi
    echo "run.sh: building ${programs[*]}"
    if ! cmake --build "$build" --parallel "$(nproc)" --target "${programs[@]}"; then
      echo "run.sh: the build failed" >&2
      exit 1
    fi
  fi
  for program in "${programs[@]}"; do
    [ -x "$bin/$program" ] || { echo "run.sh: $bin/$program was not built" >&2; exit 1; }
  done

  if [ "$mode" = detach ]; then
    # The device runs in a session of its own, from this same script, with the lock on 9; this
    # one waits until every service answers.
    out="$run/run.out"
    KQ_RUN_DETACHED=1 setsid "$BASH" "$0" "${arguments[@]}" < /dev/null > "$out" 2>&1 &
    device=$!
    echo $device > "$run/run.pid"
    exec 9>&-
    # Interrupted while it waits, it takes the device down with it.
    trap 'kill -TERM "$device" 2>/dev/null; exit 130' INT TERM HUP
    names=(com.kq.rgbleds.IRgbLedsService com.kq.hardwareInfo.IHardwareInfoService com.kq.shell.IShellService)
    deadline=$((SECONDS + wait_seconds))
    missing=("${names[@]}")
    while :; do
      listed=$(DEVICE_ROOT="$root" "$bin/service" list 2>/dev/null || true)
      missing=()
      for name in "${names[@]}"; do
        grep -qF "$name: [$name]" <<<"$listed" || missing+=("$name")
      done
      [ ${#missing[@]} -eq 0 ] && break
      if ! kill -0 "$device" 2>/dev/null; then
        reason=$(grep '^run.sh: ' "$out" | tail -n 1 || true)
        echo "run.sh: the device did not start: ${reason:-$(tail -n 1 "$out")}" >&2
        exit 1
      fi
      if [ $SECONDS -gt $deadline ]; then
        echo "run.sh: ${missing[*]} did not answer within $wait_seconds s; stopping the device (its log: $log)" >&2
        kill -TERM "$device" 2>/dev/null || true
        exec 9>>"$run/run.lock"
        flock -w 30 9 || true
        exit 1
      fi
      sleep 0.2
    done
    echo "The simulated device runs on $root (run.sh, pid $device)."
    echo "Web view: $(cat "$run/devsim/web-url")"
    stop_command="$(quoted "$top/scripts/run.sh") --stop"
    [ "$root" = "$default_root" ] || stop_command="DEVICE_ROOT=$(quoted "$root") $stop_command"
    echo "Its log: $log"
    echo "Stop it with: $stop_command"
    exit 0
  fi
fi
echo "$bin" > "$run/bin-dir"

# The properties, in the order they are set: the boot effect, the variant, then --prop, each
# name once, the last value given winning.
property_names=()
declare -A property_values=()
add_property() {
  [ -n "${property_values[$1]+set}" ] || property_names+=("$1")
  property_values[$1]=$2
}
add_property vendor.boot.led_effect /vendor/etc/leds/wave_fast.xml
add_property ro.vendor.hardwareinfo_index "$variant"
add_property ro.boot.dtbo_overlay_st "${variant_overlays[$variant]}"
if [ -n "$boot_effect" ]; then
  case $boot_effect in
    /vendor/*) add_property vendor.boot.led_effect "$boot_effect" ;;
    */*) add_property vendor.boot.led_effect "/vendor/etc/leds/$(basename "$boot_effect")" ;;
    *) add_property vendor.boot.led_effect "/vendor/etc/leds/$boot_effect" ;;
  esac
fi
for property in "${extra_properties[@]}"; do add_property "${property%%=*}" "${property#*=}"; done

interactive=false
[ -t 1 ] && [ -z "${KQ_RUN_DETACHED:-}" ] && interactive=true

devsim_pid=""
init_pid=""
view_pid=""
cleanup() {
  local status=$1
  trap - INT TERM HUP EXIT
  # The services first (host_init stops them), then the view, devsim last, so that nothing holds
  # its files at the unmount.
  local pid
  for pid in "$init_pid" "$view_pid" "$devsim_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$run"/binder/* "$run/main.pids" "$run/run.pid" "$run/bin-dir" "$run/view-hint"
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
rm -f "$run"/binder/* "$run/properties" "$run/devsim/ready" "$run/devsim/web-url" "$log.1"
: > "$log"
: > "$run/devsim.log"

trap 'cleanup 0' INT TERM HUP
trap 'cleanup $?' EXIT

# Every process run.sh starts gets SIGTERM when run.sh ends, however it ends (kill -9 included):
# devsim and the view through setpriv, host_init by itself; and the services die with host_init.
setpriv --pdeathsig TERM -- "$bin/devsim" "$root" --web${port:+=$port} >> "$run/devsim.log" 2>&1 9>&- &
devsim_pid=$!
for _ in $(seq 100); do [ -f "$run/devsim/ready" ] && break; kill -0 "$devsim_pid" 2>/dev/null || break; sleep 0.1; done
if [ ! -f "$run/devsim/ready" ]; then
  echo "run.sh: devsim did not start: $(tail -n 1 "$run/devsim.log")" >&2
  exit 1
fi
url=$(cat "$run/devsim/web-url")

mkdir -p "$root/vendor/etc/leds"
cp -r "$top/vendor-sample/." "$root/vendor/etc/"
[ -z "$vendor_dir" ] || cp -r "$vendor_dir/." "$root/vendor/etc/"
if [[ $boot_effect == */* ]] && [[ $boot_effect != /vendor/* ]]; then
  cp "$boot_effect" "$root/vendor/etc/leds/"
fi
effect=${property_values[vendor.boot.led_effect]}
[ -f "$root$effect" ] || { echo "run.sh: the boot effect $effect is not on the device ($root$effect)" >&2; exit 1; }
for name in "${property_names[@]}"; do
  DEVICE_ROOT="$root" "$bin/setprop" "$name" "${property_values[$name]}" || exit 1
done

echo=()
[ -z "${KQ_RUN_DETACHED:-}" ] && echo=(--echo)
DEVICE_ROOT="$root" "$bin/host_init" --bin "$bin" --log "$log" --log-limit "${DEVICE_LOG_LIMIT:-16M}" \
  "${echo[@]}" "$top"/device/*_service.rc 9>&- &
init_pid=$!
printf '%s\n' "$devsim_pid" "$init_pid" > "$run/main.pids"

# The commands to type, quoted for a shell; the device shell needs DEVICE_ROOT only for a root
# other than its default.
shell_command=$(quoted "$top/scripts/device-shell.sh")
[ "$PWD" = "$top" ] && shell_command=./scripts/device-shell.sh
[ "$root" = "$default_root" ] || shell_command="DEVICE_ROOT=$(quoted "$root") $shell_command"
echo "Ctrl-C stops the device; shell: $shell_command" > "$run/view-hint"

banner() {
  cat <<EOT
The simulated device runs on $(quoted "$root").
Web view: $url
A shell on the device (service, getprop, setprop, devsim), from another terminal:
  $shell_command
and in it, for example:
  service call com.kq.rgbleds.IRgbLedsService 1 i32 26 i32 16744448
  devsim ctl "\$DEVICE_ROOT" chip 1-0020 off
Ctrl-C stops the device.
EOT
}

if $interactive; then
  # The LEDs at the top of the terminal, with the hints in their status rows; the banner and
  # the log scroll below them.
  setpriv --pdeathsig TERM -- "$bin/devsim" view "$root" --top 9>&- &
  view_pid=$!
  printf '%s\n' "$view_pid" >> "$run/main.pids"
  sleep 0.3
  banner
elif [ -z "${KQ_RUN_DETACHED:-}" ]; then
  banner
  echo "Standard output is not a terminal, so there is no LED view here: open the web view above,"
  echo "or run this in a terminal. The services' log follows; it is also in $log."
fi
# Runs until a signal stops it, or until devsim or host_init ends by itself.
set +e
wait -n "$devsim_pid" "$init_pid"
ended=$?
set -e
if kill -0 "$devsim_pid" 2>/dev/null; then
  echo "run.sh: the services' init ended (status $ended); stopping the device" >&2
else
  echo "run.sh: devsim ended (status $ended): $(tail -n 1 "$run/devsim.log"); stopping the device" >&2
fi
cleanup 1
