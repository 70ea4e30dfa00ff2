#!/usr/bin/env bash
# The demo: builds the service and its tools, starts a local Artemis broker,
# tmx_orvel with examples/, feeds it (frames on every connection, counters,
# events that open and close) and shows what reaches the broker, decoded by
# tmx_tap. Ctrl-C stops everything in order and exits 0.
#
#   scripts/run.sh                 the demo
#   scripts/run.sh --service-only  just the service, against $AMQP_URL
#
# Runtime files live under var/run/ (TMX_RUN_DIR): the service's log and
# output, stored specifications, spool files, the broker and tap.jsonl, the
# tap's output. A second run reuses the build (CMake is configured only when
# the build directory has no cache) and the broker.
#
# Ports (each variable, when set, replaces its default):
#   TMX_DEMO_HTTP_PORT            6020   the service's HTTP API and health
#   TMX_DEMO_METRICS_PORT         6021   the service's /metrics
#   TMX_DEMO_UDP_PORT_BASE        60300  UDP of connection 0 (0-4: base to base+4)
#   TMX_DEMO_BROKER_PORT          26672  Artemis, AMQP
#   TMX_DEMO_BROKER_TLS_PORT      26671  Artemis, AMQP over TLS
#   TMX_DEMO_BROKER_MTLS_PORT     26670  Artemis, AMQP over TLS with client certificates
#   TMX_DEMO_BROKER_CONSOLE_PORT  26161  Artemis, web console
# (The broker's defaults are in scripts/ports.sh, below the kernel's
# ephemeral ports.)
# TMX_DEMO_TAP_FORMAT=compact: the tap prints one short line per message
# instead of JSON (kept in tap.txt instead of tap.jsonl).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${TMX_BUILD_DIR:-build}"

usage() { sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; }
service_only=0
case "${1:-}" in
  "") ;;
  --service-only) service_only=1 ;;
  -h | --help) usage; exit 0 ;;
  *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [[ $service_only == 1 && -z "${AMQP_URL:-}" ]]; then
  echo "run.sh: --service-only needs AMQP_URL (for example amqp://broker:5672)" >&2
  exit 2
fi

if [[ -t 2 ]]; then bold=$'\e[1m' plain=$'\e[0m'; else bold="" plain=""; fi
say() { printf '%s==> %s%s\n' "$bold" "$*" "$plain" >&2; }

# Runs a command, printing how long it has been going every 5 s, so that a
# long step (a download, a broker start) is not silent.
with_progress() {
  local label=$1 pid start status=0
  shift
  start=$SECONDS
  "$@" &
  pid=$!
  progress_pid=$pid
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if kill -0 "$pid" 2>/dev/null && (((SECONDS - start) % 5 == 0)); then
      say "$label ... $((SECONDS - start)) s"
    fi
  done
  wait "$pid" || status=$?
  progress_pid=""
  return "$status"
}

# ---- build -------------------------------------------------------------------

# Packages are checked every time (quick); CMake is configured only when the
# build directory has no cache yet or lacks the options this script needs, so
# that a second run rebuilds nothing that did not change.
scripts/setup.sh --packages-only
if [[ ! -f $build_dir/CMakeCache.txt ]] || ! grep -q '^CMAKE_BUILD_TYPE:STRING=.' "$build_dir/CMakeCache.txt"; then
  say "configuring $build_dir"
  scripts/setup.sh --no-packages "$build_dir"
fi
say "building tmx_orvel, tmx_tap and tmx_frame_generator"
cmake --build "$build_dir" -j "$(nproc)" --target tmx_orvel tmx_tap tmx_frame_generator
built_at=$SECONDS

export TMX_RUN_DIR="${TMX_RUN_DIR:-$root/var/run}"
mkdir -p "$TMX_RUN_DIR/specifications" "$TMX_RUN_DIR/spool" "$TMX_RUN_DIR/log" "$TMX_RUN_DIR/outbox"
export TAVI_RSU_TYPE="${TAVI_RSU_TYPE:-ORVEL}"
export TAVI_RSU_NR="${TAVI_RSU_NR:-4711}"
export SPECIFICATION_FILEPATH="${SPECIFICATION_FILEPATH:-$TMX_RUN_DIR/specifications}"
export ENUMERATIONS_BASE_DIR="${ENUMERATIONS_BASE_DIR:-$root/examples/enumerations}"
export TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="${TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY:-$TMX_RUN_DIR/spool}"
export TMX_ORVEL__OUTBOX__DIRECTORY="${TMX_ORVEL__OUTBOX__DIRECTORY:-$TMX_RUN_DIR/outbox}"
# The demo's ports; three broker ports also answer to the names brokers.sh
# reads (TMX_ARTEMIS_PORT, ...), which earlier versions of this script took.
# Every broker port is set below for brokers.sh, so that none comes from an
# environment meant for the test brokers.
# shellcheck source=scripts/ports.sh
. "$root/scripts/ports.sh"
http_port=${TMX_DEMO_HTTP_PORT:-6020}
metrics_port=${TMX_DEMO_METRICS_PORT:-6021}
udp_port_base=${TMX_DEMO_UDP_PORT_BASE:-60300}
broker_port=${TMX_DEMO_BROKER_PORT:-${TMX_ARTEMIS_PORT:-$tmx_demo_broker_port}}
broker_tls_port=${TMX_DEMO_BROKER_TLS_PORT:-${TMX_ARTEMIS_TLS_PORT:-$tmx_demo_broker_tls_port}}
broker_mtls_port=${TMX_DEMO_BROKER_MTLS_PORT:-$tmx_demo_broker_mtls_port}
broker_console_port=${TMX_DEMO_BROKER_CONSOLE_PORT:-${TMX_ARTEMIS_HTTP_PORT:-$tmx_demo_broker_console_port}}
tap_format=${TMX_DEMO_TAP_FORMAT:-json}
case "$tap_format" in
  json | compact) ;;
  *) echo "run.sh: TMX_DEMO_TAP_FORMAT must be json or compact, not $tap_format" >&2; exit 2 ;;
esac
for port in "$http_port" "$metrics_port" "$udp_port_base" "$broker_port" "$broker_tls_port" "$broker_mtls_port" "$broker_console_port"; do
  if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
    echo "run.sh: not a port: $port" >&2
    exit 2
  fi
done
if ((udp_port_base > 65531)); then
  echo "run.sh: TMX_DEMO_UDP_PORT_BASE: the five connections need $udp_port_base to $((udp_port_base + 4))" >&2
  exit 2
fi
export TMX_ORVEL__HTTP_PORT=$http_port TMX_ORVEL__METRICS__PROMETHEUS__PORT=$metrics_port
export TMX_ORVEL__UDP_PORT_BASE=$udp_port_base
service="$build_dir/cmd/tmx_orvel/tmx_orvel"
config="$root/examples/tmx_orvel.yml"

if [[ $service_only == 1 ]]; then
  "$service" -config "$config" &
  pid=$!
  trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
  status=0
  # A trapped signal ends `wait` early with 128 + its number: keep waiting
  # until the service has exited, and report the service's own status.
  while kill -0 "$pid" 2>/dev/null; do
    status=0
    wait "$pid" || status=$?
  done
  exit "$status"
fi

# ---- the demo ----------------------------------------------------------------

http=http://127.0.0.1:$http_port
measurements="pubsub/tavi/toshore/$TAVI_RSU_NR/tmx/measurements.v1"
counters="pubsub/tavi/toshore/$TAVI_RSU_NR/tmx/counters.v1"
events="pubsub/tavi/toshore/$TAVI_RSU_NR/tmx/events.v1"

# The broker set-up a deployment needs: the service's addresses are
# MULTICAST (shore consumers subscribe with the "topic" capability), and each
# carries a durable queue for the tap, so that nothing published before the
# tap attaches is lost. The tap takes from it as ADDRESS::QUEUE.
artemis_settings=""
artemis_addresses=""
tap_addresses=()
for pair in "measurements:$measurements" "counters:$counters" "events:$events"; do
  kind=${pair%%:*}
  address=${pair#*:}
  queue="tmx_tap.$TAVI_RSU_NR.$kind"
  artemis_settings+="
         <address-setting match=\"$address\">
            <default-address-routing-type>MULTICAST</default-address-routing-type>
            <default-queue-routing-type>MULTICAST</default-queue-routing-type>
         </address-setting>"
  artemis_addresses+="
         <address name=\"$address\">
            <multicast><queue name=\"$queue\"/></multicast>
         </address>"
  tap_addresses+=(--address "$address::$queue")
done
export TMX_ARTEMIS_EXTRA_SETTINGS=$artemis_settings TMX_ARTEMIS_EXTRA_ADDRESSES=$artemis_addresses

export TMX_TEST_WORKDIR="$TMX_RUN_DIR/broker"
export TMX_ARTEMIS_PORT=$broker_port TMX_ARTEMIS_TLS_PORT=$broker_tls_port
export TMX_ARTEMIS_MTLS_PORT=$broker_mtls_port TMX_ARTEMIS_HTTP_PORT=$broker_console_port
# The broker stops with this script even when it is killed.
export TMX_BROKER_OWNER=$$
mkdir -p "$TMX_TEST_WORKDIR"

# Everything started below runs in a process group of its own (job
# control), so that Ctrl-C reaches only this script, which then stops the
# parts in order: feeders, service, tap, broker.
set -m
feeder="" generator="" service_pid="" tap_pid="" progress_pid=""
stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stopped=0
stop_all() {
  [[ $stopped == 1 ]] && return 0
  stopped=1
  trap '' INT TERM
  say "stopping: feeders"
  stop_pid "$progress_pid"
  stop_pid "$feeder"
  stop_pid "$generator"
  say "stopping: tmx_orvel"
  stop_pid "$service_pid"
  # The last messages reach the tap before it goes.
  sleep 1
  say "stopping: tmx_tap"
  stop_pid "$tap_pid"
  say "stopping: Artemis"
  "$root/scripts/brokers.sh" stop || true
  say "stopped; logs in $TMX_RUN_DIR/log, decoded messages in $TMX_RUN_DIR/tap.$([[ $tap_format == compact ]] && echo txt || echo jsonl)"
}
trap 'stop_all; exit 0' INT TERM
trap 'status=$?; stop_all; exit $status' EXIT

# The service's ports: another process on them would answer in the
# service's place.
for port in "$http_port" "$metrics_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    say "port $port is in use by another process (is a tmx_orvel running already?)"
    exit 1
  fi
done

say "starting Artemis on 127.0.0.1:$TMX_ARTEMIS_PORT (the first run downloads it from Maven Central)"
with_progress "starting Artemis" scripts/brokers.sh start artemis
# shellcheck disable=SC1091
source "$TMX_TEST_WORKDIR/brokers.env"
export AMQP_URL="$TMX_ARTEMIS_URL"

say "starting tmx_orvel (output in $TMX_RUN_DIR/log/service.out)"
# Open events are re-sent every 10 s here (15 minutes by default).
ENABLE_OPENEVENTS=true TMX_ORVEL__INTERVALS__OPEN_EVENTS=10s \
  "$service" -config "$config" >"$TMX_RUN_DIR/log/service.out" 2>&1 &
service_pid=$!
ready=0
for ((i = 0; i < 300; i++)); do
  if curl -fsS -o /dev/null "$http/readyz" 2>/dev/null; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ $ready == 0 ]]; then
  say "tmx_orvel did not become ready; its output:"
  tail -n 20 "$TMX_RUN_DIR/log/service.out" >&2
  exit 1
fi

say "uploading the example specifications"
for key in measurements counters; do
  curl -fsS -X POST -H 'Content-Type: application/xml' \
    --data-binary @"examples/specifications/$key.xml" "$http/orvel/3/specification/$key"
done

tap=("$build_dir/tools/tmx_tap/tmx_tap" --url "$AMQP_URL" --user "$TMX_ARTEMIS_USER"
  --password "$TMX_ARTEMIS_PASSWORD" --enumerations examples/enumerations "${tap_addresses[@]}")
if [[ $tap_format == compact ]]; then
  say "starting tmx_tap: one short line per message"
  "${tap[@]}" --check --compact > >(tee "$TMX_RUN_DIR/tap.txt") &
  tap_pid=$!
else
  say "starting tmx_tap: one JSON line per message"
  "${tap[@]}" --check > >(tee "$TMX_RUN_DIR/tap.jsonl") &
  tap_pid=$!
fi

say "starting the frame generator on connections 0-4 (UDP $udp_port_base-$((udp_port_base + 4)), 10 frames/s each)"
"$build_dir/tools/frame_generator/tmx_frame_generator" --spec examples/specifications/measurements.xml \
  --enumerations examples/enumerations --duration 0 --rate 10 --port-base "$udp_port_base" >/dev/null &
generator=$!

# Counters every 10 s; the events report in turns with all its events open
# and with the first two closed.
closing="$TMX_RUN_DIR/diagevents-closing.xml"
python3 - examples/documents/diagevents.xml "$closing" <<'EOF'
import re, sys
xml = open(sys.argv[1]).read()
blocks = re.findall(r'\s*<Status .*?</Status>', xml, flags=re.S)
for block in blocks[:2]:
    xml = xml.replace(block, '', 1)
open(sys.argv[2], 'w').write(xml)
EOF
post() {
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/xml' --data-binary @"$2" "$http/orvel/3/$1" ||
    echo "run.sh: POST $1 failed" >&2
}
(
  trap 'exit 0' TERM
  for ((round = 0; ; round++)); do
    post counters examples/documents/counters.xml
    if ((round % 2 == 0)); then post diagevents examples/documents/diagevents.xml; else post diagevents "$closing"; fi
    sleep 10
  done
) &
feeder=$!

say "running since $((SECONDS - built_at)) s after the build; Ctrl-C stops everything"
say "health: curl $http/readyz   metrics: curl http://127.0.0.1:$metrics_port/metrics"
while kill -0 "$service_pid" 2>/dev/null; do
  wait "$service_pid" || true
done
say "tmx_orvel ended on its own; see $TMX_RUN_DIR/log/service.out"
exit 1
