#!/usr/bin/env bash
# The vendor HTTP API under wrk against the broker at TMX_ARTEMIS_URL: POST
# counters (50 counters, two counters enumeration files: two AMQP sends per
# post) and POST diagevents (20 events; the first post opens them, the rest
# publish nothing), beside GET /livez on the same server in the same run (the
# HTTP baseline without AMQP).
#
# Usage: bench/vendor_api.sh <path to vendor_api_server> [duration, default 10s]
# Needs wrk and a broker (scripts/brokers.sh start artemis; source brokers.env).
set -euo pipefail
server_bin=${1:?path to vendor_api_server}
duration=${2:-10s}
port=18090
root=$(cd "$(dirname "$0")/.." && pwd)

log=$(mktemp)
TMX_AMQP_URL=${TMX_ARTEMIS_URL:?TMX_ARTEMIS_URL not set} "$server_bin" "$root" "$port" \
  >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

run() {
  local name=$1; shift
  echo "== $name"
  wrk -t2 -c8 -d"$duration" --latency "$@" | grep -E "Requests/sec|Non-2xx|p50|99%"
}
run "GET /livez (baseline)" "http://127.0.0.1:$port/livez"
DOC="$root/examples/documents/counters.xml" run "POST /orvel/3/counters" \
  -s "$root/bench/vendor_api_post.lua" "http://127.0.0.1:$port/orvel/3/counters"
DOC="$root/examples/documents/diagevents.xml" run "POST /orvel/3/diagevents" \
  -s "$root/bench/vendor_api_post.lua" "http://127.0.0.1:$port/orvel/3/diagevents"
echo "== server error and warning records"
grep -oE 'level=(error|warning) msg="[^"]*"' "$log" | sort | uniq -c | sort -rn | head -5 || true
