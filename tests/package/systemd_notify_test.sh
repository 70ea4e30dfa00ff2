#!/usr/bin/env bash
# The built binary under the notify protocol, with the example configuration
# in a directory of its own and ports picked free.
#   tests/package/systemd_notify_test.sh BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r http metricsport udp < <(python3 -c '
import socket
def free(kind):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
print(free(socket.SOCK_STREAM), free(socket.SOCK_STREAM), free(socket.SOCK_DGRAM) // 8 * 8)')
mkdir -p "$work/specifications" "$work/spool" "$work/var/run/log"
cd "$work"
env -i PATH="$PATH" TAVI_RSU_TYPE=ORVEL TAVI_RSU_NR=4711 AMQP_URL=amqp://127.0.0.1:1 \
  ENUMERATIONS_BASE_DIR="$src/examples/enumerations" SPECIFICATION_FILEPATH="$work/specifications" \
  TMX_ORVEL__HTTP_PORT="$http" TMX_ORVEL__METRICS__PROMETHEUS__PORT="$metricsport" \
  TMX_ORVEL__UDP_PORT_BASE="$udp" TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="$work/spool" \
  python3 "$src/tests/package/notify_run.py" --http-port "$http" -- \
  "$binary" -config "$src/examples/tmx_orvel.yml"
