#!/usr/bin/env bash
# Installs the Debian packages one purpose needs (running the device, testing it, benchmarking
# it), when they are missing, and any packages named on the command line. Safe to run again.
set -euo pipefail

# Running the device: the compiler, the build tools and the libraries of the device's programs
# (devsim's scenario files are YAML, its command line CLI11, its journal and reports JSON, its
# pictures of effects GIF).
run_packages=(build-essential cmake ninja-build pkg-config
              libtinyxml2-dev libfuse3-dev fuse3 libcpp-httplib-dev
              libyaml-cpp-dev libcli11-dev nlohmann-json3-dev libgif-dev)
# Testing it, beyond running: the test and benchmark libraries, the AIDL compiler and the
# formatter of Android.bp, clang with its sanitizer runtimes for the fuzzers, and the browser
# with its driver for the web view's test, and the Android string library that the string
# conversion tests hold ours to, and pytest and pip for the Python client's tests.
test_packages=(git libgtest-dev libgmock-dev libbenchmark-dev
               aidl blueprint-tools
               clang libclang-rt-14-dev
               chromium chromium-driver python3-selenium
               android-libutils-dev python3-pytest python3-pip)
# Benchmarking it, beyond testing: the peers of the comparison (sd-bus, the message bus, gRPC and
# its code generator).
bench_packages=(libsystemd-dev dbus-daemon libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev
                protobuf-compiler)

usage() {
  cat <<EOF
usage: scripts/setup.sh [run|test|bench] [PACKAGE...]

Installs the Debian packages that the purpose needs, and the packages named, that are not
installed yet (apt-get, with sudo when not root); does nothing when all are there. Each purpose
includes the one before it; without one, test. scripts/run.sh, test.sh and bench.sh run it first.

  run    ${run_packages[*]}
  test   + ${test_packages[*]}
  bench  + ${bench_packages[*]}
EOF
}

purpose=test
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  run|test|bench) purpose=$1; shift ;;
  -*) echo "setup.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
packages=("${run_packages[@]}")
[ "$purpose" = run ] || packages+=("${test_packages[@]}")
[ "$purpose" = bench ] && packages+=("${bench_packages[@]}")
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
