#!/usr/bin/env bash
# alerts_live.sh SOURCE_DIR BINARY FREE_PORTS
#   Prometheus with the shipped rules against the running service: each named
#   alert fires on the service's own metrics, keeps the scrape target's label
#   train="4711", and resolves once its cause is gone.
#
#   The rules are loaded with their `for:` shortened to 3s and their 3-10
#   minute windows to 10s, so that the run takes about two minutes; their
#   timing is what docs/prometheus/alerts_test.yml tests. Needs prometheus
#   (Debian package prometheus) and the test broker (TMX_ARTEMIS_URL, _USER,
#   _PASSWORD); skipped (77) without them. By hand:
#     source <brokers env>; tests/monitoring/alerts_live.sh . build/cmd/tmx_orvel/tmx_orvel \
#       build/tests/support/tmx_free_ports
#
#   1. The broker is unreachable (nothing listens on the service's broker
#      port), undecodable frames arrive, events are kept in the outbox and
#      expire there: TmxOrvelBrokerDown, TmxOrvelFramesNotDecodable and
#      TmxOrvelOutboxDropping fire.
#   2. A forwarder to the test broker opens that port and the frames stop:
#      all three resolve.
#   3. The service stops: TmxOrvelTargetDown fires; it starts again: resolved.
set -euo pipefail
src=$(realpath "$1")
binary=$(realpath "$2")
free_ports=$(realpath "$3")
for tool in prometheus promtool curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit 77; }
done
[[ -n ${TMX_ARTEMIS_URL:-} ]] || { echo "SKIP: no test broker (TMX_ARTEMIS_URL)"; exit 77; }
scale=${TMX_TEST_TIME_SCALE:-1}
timeout=$(python3 -c "print(int(120 * float('$scale')))")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Ports outside the kernel's ephemeral range, so that no outgoing
# connection holds one meanwhile.
read -r http metrics udp prom broker < <("$free_ports" tcp tcp udp:5 tcp tcp)

sed -E 's/^( *)for: [0-9]+[smh]$/\1for: 3s/; s/\[(3|5|10)m\]/[10s]/g' \
  "$src/docs/prometheus/alerts.yml" >"$work/rules.yml"
promtool check rules "$work/rules.yml" >/dev/null
cat >"$work/prometheus.yml" <<YAML
global: {scrape_interval: 1s, evaluation_interval: 1s}
rule_files: [rules.yml]
scrape_configs:
  - job_name: tmx_orvel
    static_configs:
      - targets: ["127.0.0.1:$metrics"]
        labels: {train: "4711"}
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom" >"$work/prometheus.log" 2>&1 &
pids+=($!)

start_service() {
  (cd "$work" && exec env -i PATH="$PATH" TAVI_RSU_TYPE=ORVEL TAVI_RSU_NR=4711 \
    AMQP_URL="amqp://127.0.0.1:$broker" AMQP_CREDENTIAL="$TMX_ARTEMIS_USER" \
    AMQP_SECRET="$TMX_ARTEMIS_PASSWORD" TMX_ORVEL__AMQP__AUTHENTICATION=SASL \
    TMX_ORVEL__AMQP__MAX_RECONNECT_DELAY=1s ENUMERATIONS_BASE_DIR="$src/examples/enumerations" \
    SPECIFICATION_FILEPATH="$work/specifications" TMX_ORVEL__HTTP_PORT="$http" \
    TMX_ORVEL__METRICS__PROMETHEUS__PORT="$metrics" TMX_ORVEL__UDP_PORT_BASE="$udp" \
    TMX_ORVEL__MAX_CONNECTION_ID=1 TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="$work/spool" \
    TMX_ORVEL__OUTBOX__DIRECTORY="$work/outbox" TMX_ORVEL__OUTBOX__MAX_AGE=2s \
    "$binary" -config "$src/examples/tmx_orvel.yml" >>"$work/service.log" 2>&1) &
  service=$!
  pids+=("$service")
  for ((i = 0; i < 100; i++)); do
    curl -fsS -o /dev/null "http://127.0.0.1:$http/livez" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/service.log"
  echo "FAIL: the service did not start"
  exit 1
}

# The alerts in a state ("firing" or "inactive" for not there), one per
# line; each must keep the target's label train="4711".
alerts_in() {
  curl -fsS "http://127.0.0.1:$prom/api/v1/alerts" 2>/dev/null | python3 -c '
import json, sys
try:
    alerts = json.load(sys.stdin)["data"]["alerts"]
except ValueError:
    sys.exit(0)  # not up yet
for a in alerts:
    if a["labels"].get("train") != "4711":
        sys.exit("%s lost the target label train: %s" % (a["labels"]["alertname"], a["labels"]))
    if a["state"] == sys.argv[1]:
        print(a["labels"]["alertname"])' "$1"
}
started=$(date +%s)
await() {  # await firing|inactive ALERT...: until each has been seen so
  local want=$1 now pending
  shift
  pending=" $* "
  for ((i = 0; i < timeout * 2; i++)); do
    local seen
    if [[ $want == firing ]]; then
      seen=$(alerts_in firing)
    else  # neither firing nor pending
      seen=$(printf '%s\n' "$@" | grep -vxF -f <(alerts_in firing; alerts_in pending; echo -) || true)
    fi
    for name in $seen; do
      if [[ $pending == *" $name "* ]]; then
        now=$(date +%s)
        echo "$name: $want at $((now - started)) s"
        pending=${pending/ $name / }
      fi
    done
    [[ -z ${pending// /} ]] && return 0
    sleep 0.5
  done
  echo "FAIL: not $want within $timeout s:$pending; prometheus alerts:"
  curl -fsS "http://127.0.0.1:$prom/api/v1/alerts" || true
  echo
  tail -20 "$work/service.log"
  exit 1
}

start_service
# Prometheus has the outbox's counters at 0 before the first drop, so that
# it sees them grow.
for ((i = 0; i < timeout * 2; i++)); do
  curl -fsS "http://127.0.0.1:$prom/api/v1/query?query=outbox_dropped_total" 2>/dev/null |
    grep -q '"reason":"expired"' && break
  sleep 0.5
done
# Undecodable frames, and events that the outbox keeps and lets expire (the
# first post's: later posts of the same events make no new messages).
(while :; do printf 'not a frame' >"/dev/udp/127.0.0.1/$udp"; sleep 0.1; done) &
frames=$!
pids+=("$frames")
(while :; do
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/xml' \
    --data-binary @"$src/examples/documents/diagevents.xml" "http://127.0.0.1:$http/orvel/3/diagevents" || true
  sleep 1
done) &
events=$!
pids+=("$events")

await firing TmxOrvelBrokerDown TmxOrvelFramesNotDecodable TmxOrvelOutboxDropping

# The broker comes within reach, the frames and the events stop.
kill "$frames" "$events"
python3 - "$broker" "${TMX_ARTEMIS_URL##*:}" >"$work/forwarder.log" 2>&1 <<'PY' &
import asyncio, sys
listen, target = int(sys.argv[1]), int(sys.argv[2])
async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()
async def serve(reader, writer):
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
pids+=($!)
await inactive TmxOrvelBrokerDown TmxOrvelFramesNotDecodable TmxOrvelOutboxDropping

kill -TERM "$service"
wait "$service" || true
await firing TmxOrvelTargetDown
start_service
await inactive TmxOrvelTargetDown
echo "PASS"
