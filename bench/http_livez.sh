#!/usr/bin/env bash
# GET /livez under wrk, beside nginx answering 204 on the same machine in the
# same run; then the resident memory of the idle server holding 50 open
# keep-alive connections.
#
# Usage: bench/http_livez.sh <path to http_livez_server> [duration, default 10s]
# Needs wrk, nginx (nginx-light) and python3; uses loopback ports 18080/18081.
set -euo pipefail
server_bin=${1:?path to http_livez_server}
duration=${2:-10s}
ours_port=18080
nginx_port=18081

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/logs"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 204; }
  }
}
CONF

nginx -p "$tmp" -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" &
pids+=($!)
nginx_pid=$!
"$server_bin" "$ours_port" 2>"$tmp/server.log" &
pids+=($!)
ours_pid=$!

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  exit 1
}
wait_port $nginx_port
wait_port $ours_port

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Opens 50 keep-alive connections, sends one GET /livez on each, reads the
# answers and keeps the connections open until stdin closes.
hold_connections() {
  python3 -c '
import socket, sys
port = int(sys.argv[1])
conns = []
for _ in range(50):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /livez HTTP/1.1\r\nHost: bench\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
print("held", flush=True)
sys.stdin.read()
' "$1"
}

rss_idle_fresh=$(rss_kb $ours_pid)

run_wrk() {  # name url
  local out
  out=$(wrk -t2 -c50 -d"$duration" --latency "$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  printf '%-6s requests/s %10s   p99 %8s   %s\n' "$1" "$rps" "$p99" "$errors"
  eval "$3=$rps"
}

run_wrk nginx "http://127.0.0.1:$nginx_port/livez" nginx_rps
run_wrk ours "http://127.0.0.1:$ours_port/livez" ours_rps
rss_after_load=$(rss_kb $ours_pid)

coproc HOLD { hold_connections $ours_port; }
read -r _ <&"${HOLD[0]}"
sleep 1
rss_held=$(rss_kb $ours_pid)
nginx_rss_held=$(rss_kb $nginx_pid)
eval "exec ${HOLD[1]}>&-"
wait "$HOLD_PID" 2>/dev/null || true

echo "ratio ours/nginx requests/s: $(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a/b}')"
echo "RSS ours: idle fresh ${rss_idle_fresh} kB, after load ${rss_after_load} kB, idle with 50 keep-alive connections ${rss_held} kB (nginx worker: ${nginx_rss_held} kB)"
