#!/usr/bin/env bash
# Sets up everything, builds and starts the service with the example
# configuration. Stop it with Ctrl-C (SIGINT) or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${TMX_BUILD_DIR:-build}"

scripts/setup.sh "$build_dir"
cmake --build "$build_dir" -j "$(nproc)" --target tmx_orvel

export TMX_RUN_DIR="${TMX_RUN_DIR:-$root/var/run}"
mkdir -p "$TMX_RUN_DIR/specifications" "$TMX_RUN_DIR/spool" "$TMX_RUN_DIR/log"
if [[ -x scripts/brokers.sh && -z "${AMQP_URL:-}" ]]; then
  # A local broker for the example configuration, stopped with the service.
  export TMX_TEST_WORKDIR="$TMX_RUN_DIR/broker"
  # Ports of its own, so that the service can run beside a test run.
  export TMX_ARTEMIS_PORT="${TMX_ARTEMIS_PORT:-35672}"
  export TMX_ARTEMIS_TLS_PORT="${TMX_ARTEMIS_TLS_PORT:-35671}"
  export TMX_ARTEMIS_HTTP_PORT="${TMX_ARTEMIS_HTTP_PORT:-38161}"
  mkdir -p "$TMX_TEST_WORKDIR"
  trap '"$root/scripts/brokers.sh" stop || true' EXIT
  scripts/brokers.sh start artemis
  # shellcheck disable=SC1091
  source "$TMX_TEST_WORKDIR/brokers.env"
  export AMQP_URL="$TMX_ARTEMIS_URL"
fi

# The example specifications, unless others were uploaded already.
cp -n examples/specifications/*.xml "$TMX_RUN_DIR/specifications/" 2>/dev/null || true

export TAVI_RSU_TYPE="${TAVI_RSU_TYPE:-ORVEL}"
export TAVI_RSU_NR="${TAVI_RSU_NR:-4711}"
export SPECIFICATION_FILEPATH="${SPECIFICATION_FILEPATH:-$TMX_RUN_DIR/specifications}"
export ENUMERATIONS_BASE_DIR="${ENUMERATIONS_BASE_DIR:-$root/examples/enumerations}"
export TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="${TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY:-$TMX_RUN_DIR/spool}"
"$build_dir/cmd/tmx_orvel/tmx_orvel" -config "$root/examples/tmx_orvel.yml" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
status=0
# A trapped signal ends `wait` early: keep waiting until the service has exited.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || status=$?
done
exit "$status"
