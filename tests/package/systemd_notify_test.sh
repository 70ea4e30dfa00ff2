#!/usr/bin/env bash
# The built binary under the notify protocol, with the example configuration
# in a directory of its own and free ports outside the ephemeral range.
#   tests/package/systemd_notify_test.sh BINARY SOURCE_DIR FREE_PORTS
# FREE_PORTS: the tmx_free_ports tool.
set -euo pipefail
binary=$(realpath "$1")
src=$2
free_ports=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The UDP ports of connections 0 to 5 (max_connection_id of the example).
read -r http metricsport udp < <("$free_ports" tcp tcp udp:6)
mkdir -p "$work/specifications" "$work/spool" "$work/var/run/log"
cd "$work"
env -i PATH="$PATH" TAVI_RSU_TYPE=ORVEL TAVI_RSU_NR=4711 AMQP_URL=amqp://127.0.0.1:1 \
  ENUMERATIONS_BASE_DIR="$src/examples/enumerations" SPECIFICATION_FILEPATH="$work/specifications" \
  TMX_ORVEL__HTTP_PORT="$http" TMX_ORVEL__METRICS__PROMETHEUS__PORT="$metricsport" \
  TMX_ORVEL__UDP_PORT_BASE="$udp" TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="$work/spool" \
  python3 "$src/tests/package/notify_run.py" --http-port "$http" -- \
  "$binary" -config "$src/examples/tmx_orvel.yml"
