# The settings that run.sh and device-shell.sh share, from the environment; sourced with $top set
# to the checkout. The README's settings table lists every variable the scripts read.

# The device root: DEVICE_ROOT, else out/device.
default_root=$top/out/device
device_root=${DEVICE_ROOT:-$default_root}
# The build tree: KQ_BUILD_DIR, else the test command's build/ once it is configured, else a tree
# of the device's own, out/build: a release build of the programs only (no tests, no benchmarks).
own_build=$top/out/build
if [ -n "${KQ_BUILD_DIR:-}" ]; then
  build_tree=$KQ_BUILD_DIR
elif [ -f "$top/build/build.ninja" ]; then
  build_tree=$top/build
else
  build_tree=$own_build
fi
