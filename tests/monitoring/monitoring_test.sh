#!/usr/bin/env bash
# monitoring_test.sh rules SOURCE_DIR
#   promtool check rules and promtool test rules on docs/prometheus, and the
#   dashboard's queries name only metrics the service serves.
# monitoring_test.sh metrics SOURCE_DIR BINARY FREE_PORTS
#   promtool check metrics on a scrape of the running binary; the findings
#   must be exactly the known exceptions below. FREE_PORTS is the test kit's
#   tmx_free_ports (ports outside the ephemeral range).
set -euo pipefail
mode=$1
src=$2
command -v promtool >/dev/null || { echo "SKIP: promtool not installed (Debian package prometheus)"; exit 77; }

# Metric names the service serves (or other components add), by family.
served=(amqp_messages_total amqp_duration_time_seconds http_requests_total http_response_time_seconds
  udp_receive_count udp_send_count trainmode build_info event_messages_received
  amqp_connection_up amqp_reconnections_total measurement_ticks_total
  outbox_messages outbox_bytes outbox_oldest_age_seconds outbox_dropped_total outbox_sent_total
  outbox_writable outbox_store_damaged_total amqp_link_waiting amqp_connection_attempts_total
  process_cpu_seconds_total process_resident_memory_bytes process_virtual_memory_bytes
  process_open_fds process_max_fds process_start_time_seconds)

# Names fixed for the dashboards that already read them: promtool's naming
# advice does not apply to them.
known_exceptions='event_messages_received counter metrics should have "_total" suffix
udp_receive_count counter metrics should have "_total" suffix
udp_receive_count non-histogram and non-summary metrics should not have "_count" suffix'

case $mode in
  rules)
    promtool check rules "$src/docs/prometheus/alerts.yml"
    promtool test rules "$src/docs/prometheus/alerts_test.yml"
    python3 - "$src/docs/grafana/tmx_orvel.json" "${served[@]}" <<'PY'
import json, re, sys
dash = json.load(open(sys.argv[1]))
served = set(sys.argv[2:])
exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
assert exprs, "no queries"
words = set()
for e in exprs:
    e = re.sub(r'"[^"]*"', '""', e)  # label values
    e = re.sub(r'\{[^}]*\}', '', e)  # selectors
    e = re.sub(r'\[[^\]]*\]', '', e)  # ranges
    words |= set(re.findall(r'[a-z_][a-z0-9_]*(?=\s*(?:\)|$|\s|,))', e))
functions = {"sum", "by", "rate", "increase", "min", "max", "time", "histogram_quantile", "le",
             "message_type", "frame_name", "result", "path", "method", "status", "instance", "source",
             "reason", "kind", "without", "label_replace", "or", "on"}
metrics = {w.removesuffix("_bucket") for w in words} - functions
unknown = sorted(m for m in metrics if m not in served)
if unknown:
    sys.exit(f"dashboard queries unknown metrics: {unknown}")
# What was delivered per kind is what was sent at once plus what left the
# outbox later; the outbox has a row of its own.
assert any("sent_ok" in e and "outbox_sent_total" in e for e in exprs), \
    "no panel adds outbox_sent_total to the messages sent at once"
rows, row = {}, None
for p in dash["panels"]:
    if p["type"] == "row":
        row = p["title"]
    for t in p.get("targets", []):
        rows.setdefault(row, []).append(t["expr"])
outbox = " ".join(rows.get("Outbox", []))
for needed in ("outbox_messages", "outbox_bytes", "outbox_oldest_age_seconds", "by (reason"):
    assert needed in outbox, f"the dashboard's Outbox row does not show {needed}"
print(f"dashboard: {len(exprs)} queries over {len(metrics)} served metrics")
PY
    ;;
  metrics)
    binary=$(realpath "$3")
    work=$(mktemp -d)
    pid=
    cleanup() {
      if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
      rm -rf "$work"
    }
    trap cleanup EXIT
    read -r http metricsport udp < <("$4" tcp tcp udp:5)
    mkdir -p "$work/specifications" "$work/spool" "$work/var/run/log"
    cp "$src"/examples/specifications/*.xml "$work/specifications/"
    (cd "$work" && exec env -i PATH="$PATH" TAVI_RSU_TYPE=ORVEL TAVI_RSU_NR=4711 AMQP_URL=amqp://127.0.0.1:1 \
      ENUMERATIONS_BASE_DIR="$src/examples/enumerations" SPECIFICATION_FILEPATH="$work/specifications" \
      TMX_ORVEL__HTTP_PORT="$http" TMX_ORVEL__METRICS__PROMETHEUS__PORT="$metricsport" \
      TMX_ORVEL__UDP_PORT_BASE="$udp" TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY="$work/spool" \
      "$binary" -config "$src/examples/tmx_orvel.yml" >"$work/out.log" 2>&1) &
    pid=$!
    # Traffic for every family that can be fed without a broker: HTTP
    # requests, an events post, UDP frames (they do not decode: counted as
    # result="decode_error").
    for ((i = 0; i < 100; i++)); do
      curl -fsS -o /dev/null "http://127.0.0.1:$http/livez" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || { cat "$work/out.log"; exit 1; }
      sleep 0.1
    done
    curl -fsS -o /dev/null -X POST -H 'Content-Type: application/xml' \
      --data-binary @"$src/examples/documents/diagevents.xml" "http://127.0.0.1:$http/orvel/3/diagevents" || true
    for c in 0 1 2 3 4; do printf 'frame' >"/dev/udp/127.0.0.1/$((udp + c))"; done
    sleep 1
    curl -fsS "http://127.0.0.1:$metricsport/metrics" >"$work/scrape.txt"
    findings=$(promtool check metrics <"$work/scrape.txt" 2>&1 | sort || true)
    echo "promtool check metrics:"
    echo "${findings:-(none)}"
    unexpected=$(comm -23 <(echo "$findings" | sed '/^$/d') <(echo "$known_exceptions" | sort))
    if [[ -n $unexpected ]]; then
      echo "FAIL: findings beyond the known exceptions:"
      echo "$unexpected"
      exit 1
    fi
    for name in udp_receive_count http_requests_total process_resident_memory_bytes measurement_ticks_total; do
      grep -q "^$name" "$work/scrape.txt" || { echo "FAIL: $name missing from the scrape"; exit 1; }
    done
    echo "PASS"
    ;;
  *) echo "usage: $0 rules|metrics SOURCE_DIR [BINARY]" >&2; exit 2 ;;
esac
