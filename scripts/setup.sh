#!/usr/bin/env bash
# Installs every Debian package the project needs and configures the build.
# Usage: scripts/setup.sh [--bench] [--fuzz] [--tidy] [build-dir] [extra cmake args...]
#   --bench  also installs the load tools used by bench/ (wrk, nginx, valgrind, and
#            Proton for Python for bench/fleet's receiver)
#   --fuzz   also installs clang 16 with its libFuzzer runtime for fuzz/ (and
#            for the thread-safety build)
#   --tidy   also installs clang 16, clang-tidy 16 and clang-format 16 for
#            scripts/tidy.sh and scripts/format.sh
#   --packages-only  installs the packages, does not configure
#   --no-packages    configures only
# ccache, when installed, is the compiler launcher of every build.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=0
fuzz=0
tidy=0
install=1
configure=1
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --bench) bench=1 ;;
    --fuzz) fuzz=1 ;;
    --tidy) tidy=1 ;;
    --packages-only) configure=0 ;;
    --no-packages) install=0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build_dir="${1:-build}"
[[ $# -gt 0 ]] && shift

packages=(
  build-essential cmake ninja-build ccache git pkg-config ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  libqpid-proton-cpp12-dev
  libexpat1-dev libyaml-cpp-dev nlohmann-json3-dev prometheus-cpp-dev
  libfmt-dev libssl-dev zlib1g-dev libsqlite3-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  maven default-jre-headless rabbitmq-server
  python3 python3-qpid-proton python3-prometheus-client
  iproute2 procps curl
  libsystemd-dev graphviz prometheus
  file adduser init-system-helpers lintian devscripts
)
if [[ $bench == 1 ]]; then packages+=(wrk nginx-light valgrind python3-qpid-proton); fi
if [[ $fuzz == 1 ]]; then packages+=(clang-16 libclang-rt-16-dev); fi
if [[ $tidy == 1 ]]; then packages+=(clang-16 clang-tidy-16 clang-format-16); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ $install == 1 && ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update
  # Packages with daemons (rabbitmq-server, nginx) must not start system services:
  # the tests run their own instances on loopback.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod +x $policy
    created_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  [[ $created_policy == 1 ]] && $sudo rm -f $policy
fi

[[ $configure == 1 ]] || exit 0
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "$@"
