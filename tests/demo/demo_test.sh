#!/usr/bin/env bash
# The demo (scripts/run.sh) on ports of its own, given by its TMX_DEMO_*
# variables, with the compact tap: measurements reach the tap through the
# UDP ports, the broker ports and the service; health and /metrics answer on
# the given ports; SIGTERM stops everything and the script exits 0. The
# brokers.sh names of the broker ports in the environment (here the shared
# test broker's port, which is taken) do not reach the demo's broker.
#
#   tests/demo/demo_test.sh SOURCE_DIR BUILD_DIR FREE_PORTS
#
# FREE_PORTS: the tmx_free_ports tool (ports outside the ephemeral range).
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
free_ports=$3
fail() { echo "FAIL: $*"; [[ -f $work/run.log ]] && tail -n 40 "$work/run.log"; exit 1; }

# Like the other broker tests, it runs where the test brokers run (their
# set-up has the Artemis download in its cache, TMX_BROKER_CACHE).
[[ -n ${TMX_ARTEMIS_URL:-} ]] || { echo "SKIP: TMX_ARTEMIS_URL not set (run the brokers with scripts/brokers.sh)"; exit 77; }

work=$(mktemp -d)
demo=""
cleanup() {
  if [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Free ports: two TCP for the service, five UDP from a base, four TCP for
# the broker.
read -r http metrics udp broker < <("$free_ports" tcp tcp udp:5 tcp:4) || fail "no free ports"
tls=$((broker + 1)) mtls=$((broker + 2)) console=$((broker + 3))
echo "ports: http $http, metrics $metrics, udp $udp-$((udp + 4)), broker $broker/$tls/$mtls/$console"
taken=${TMX_ARTEMIS_URL##*:}

(
  cd "$source_dir"
  exec env TMX_BUILD_DIR="$build" TMX_RUN_DIR="$work/run" TAVI_RSU_NR=4712 \
    TMX_DEMO_HTTP_PORT="$http" TMX_DEMO_METRICS_PORT="$metrics" TMX_DEMO_UDP_PORT_BASE="$udp" \
    TMX_DEMO_BROKER_PORT="$broker" TMX_DEMO_BROKER_TLS_PORT="$tls" TMX_DEMO_BROKER_MTLS_PORT="$mtls" \
    TMX_DEMO_BROKER_CONSOLE_PORT="$console" TMX_ARTEMIS_MTLS_PORT="$taken" \
    TMX_DEMO_TAP_FORMAT=compact scripts/run.sh
) >"$work/run.log" 2>&1 &
demo=$!

# Measurements come from the frame generator on the UDP ports, through the
# service, the broker and the tap.
tap=$work/run/tap.txt
for ((i = 0; i < 300; i++)); do
  [[ -f $tap ]] && grep -q '^pubsub/tavi/toshore/4712/tmx/measurements.v1 measurements #[0-9]' "$tap" && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended early"
  sleep 1
done
grep -q ' measurements #' "$tap" 2>/dev/null || fail "no measurements reached the tap within 300 s"
head -n 3 "$tap"
if grep -q '^{' "$tap"; then fail "the tap printed JSON in compact mode"; fi

curl -fsS "http://127.0.0.1:$http/readyz" >/dev/null || fail "no /readyz on the HTTP port $http"
curl -fsS "http://127.0.0.1:$metrics/metrics" | grep -q '^udp_receive_count' ||
  fail "no /metrics with UDP counts on the metrics port $metrics"
for port in $(seq "$udp" $((udp + 4))); do
  ss -Hlun "sport = :$port" | grep -q . || fail "nothing listens on UDP $port"
done
for port in "$broker" "$tls" "$mtls"; do
  ss -Hltn "sport = :$port" | grep -q . || fail "the broker does not listen on $port"
done
grep -q "starting Artemis on 127.0.0.1:$broker" "$work/run.log" || fail "the demo did not say the broker port"
echo "ok: measurements through UDP $udp-$((udp + 4)), broker $broker/$tls/$mtls, /readyz on $http, /metrics on $metrics"

kill -TERM "$demo"
status=0
for ((i = 0; i < 120; i++)); do kill -0 "$demo" 2>/dev/null || break; sleep 1; done
wait "$demo" || status=$?
demo=""
((status == 0)) || fail "the demo exited $status after SIGTERM"
grep -q 'stopped; logs in' "$work/run.log" || fail "the demo did not stop in order"
echo PASS
