#!/usr/bin/env bash
# Sets up everything, builds, starts the test brokers and runs every test.
# Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${TMX_BUILD_DIR:-build}"

scripts/setup.sh "$build_dir" -DTMX_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"

# Brokers for the integration tests run from a work directory of their own and
# are stopped when this script ends.
export TMX_TEST_WORKDIR="${TMX_TEST_WORKDIR:-$root/var/test}"
mkdir -p "$TMX_TEST_WORKDIR"
if [[ -x scripts/brokers.sh ]]; then
  trap '"$root/scripts/brokers.sh" stop || true' EXIT
  scripts/brokers.sh start
  # shellcheck disable=SC1091
  source "$TMX_TEST_WORKDIR/brokers.env"
fi

cd "$build_dir"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
