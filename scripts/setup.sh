#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing, and any packages named on
# the command line (scripts/bench.sh names the benchmark peers'). Safe to run again.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config git
          libtinyxml2-dev libfuse3-dev fuse3
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
          clang libclang-rt-14-dev
          libcpp-httplib-dev chromium chromium-driver python3-selenium
          aidl blueprint-tools
          libyaml-cpp-dev libcli11-dev)

case "${1:-}" in
  -h|--help)
    cat <<EOF
usage: scripts/setup.sh [PACKAGE...]

Installs the Debian packages that building and testing need, and the packages named, that are
not installed yet (apt-get, with sudo when not root); does nothing when all are there. The other
scripts run it first. The packages needed: ${packages[*]}.
EOF
    exit 0 ;;
esac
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
