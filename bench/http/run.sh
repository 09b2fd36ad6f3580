#!/usr/bin/env bash
# HTTP overhead of our server layer against nginx on the same machine.
#
# Our side: the JSON-RPC health call (POST /rpc with a small JSON body) answered by
# bench/http/http_bench_server with a ~60-byte JSON document. nginx: GET of a
# static file with the same bytes. HTTP/1.1 keep-alive is driven by wrk, h2c
# (prior knowledge) by h2load. Prints requests/s, p99 latency and our/nginx ratios.
#
#   bash bench/http/run.sh                 (BUILD_DIR, DURATION, CONNS, STREAMS, THREADS override)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-5}
CONNS=${CONNS:-50}
STREAMS=${STREAMS:-10}
THREADS=${THREADS:-$(nproc)}
PY=/usr/bin/python3

for tool in wrk h2load nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "run.sh: $tool is missing (apt-get install -y wrk nghttp2-client nginx-light)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

SERVER_BIN=$BUILD_DIR/bench/http/http_bench_server
if [ ! -x "$SERVER_BIN" ] || [ "${REBUILD:-1}" = 1 ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target http_bench_server >/dev/null
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The same bytes on both sides.
printf '%s' '{"jsonrpc":"2.0","result":{"status":"ok","models":4},"id":1}' > "$tmp/health.json"
printf '%s' '{"jsonrpc":"2.0","method":"health","id":1}' > "$tmp/request.json"
cat > "$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"health","id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

"$SERVER_BIN" 0 "$THREADS" > "$tmp/server.out" &
server_pid=$!
for _ in $(seq 50); do grep -q '^port ' "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
OUR_PORT=$(awk '/^port /{print $2}' "$tmp/server.out")
[ -n "$OUR_PORT" ] || { echo "run.sh: our server did not start" >&2; exit 1; }

NGX_H1=$(free_port)
NGX_H2=$(free_port)
mkdir -p "$tmp/www" "$tmp/body"
cp "$tmp/health.json" "$tmp/www/health.json"
# nginx workers may run as another user: they must be able to read the file.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/health.json"
cat > "$tmp/nginx.conf" <<NGX
worker_processes $THREADS;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGX_H1; root $tmp/www; }
  server { listen 127.0.0.1:$NGX_H2 http2; root $tmp/www; }
}
NGX
"$NGINX" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" 2>/dev/null || "$NGINX" -c "$tmp/nginx.conf"
sleep 0.3

# wrk: "Requests/sec: N" and the 99% line of --latency, converted to ms.
run_wrk() {
  local out
  out=$(wrk -t1 -c"$CONNS" -d"${DURATION}s" --latency "$@")
  if grep -q 'Non-2xx' <<<"$out"; then echo "run.sh: error answers during the run: $*" >&2; fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000} print v}' <<<"$out")
  echo "$rps $p99"
}

# h2load: req/s from the summary, p99 from the per-request log (duration in us).
run_h2load() {
  local log=$tmp/h2load.log out rps p99
  rm -f "$log"
  out=$(h2load -t1 -c"$CONNS" -m"$STREAMS" -D"$DURATION" --log-file="$log" "$@")
  rps=$(awk '/^finished in/{for(i=1;i<=NF;i++) if ($(i+1) ~ /^req\/s/) print $i}' <<<"$out" | tr -d ',')
  p99=$(awk -F'\t' '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END{ if (NR==0) {print "nan"; exit} i=int(NR*0.99); if (i<1) i=1; printf "%.3f\n", a[i]/1000 }')
  if ! grep -q ' 0 failed, 0 errored' <<<"$out" || ! grep -q ' 0 4xx, 0 5xx' <<<"$out"; then
    echo "run.sh: h2load saw failures: $(grep -E '^(requests|status codes):' <<<"$out" | tr '\n' ' ')" >&2
  fi
  echo "$rps $p99"
}

# A short warm-up of each server before measuring.
wrk -t1 -c"$CONNS" -d1s -s "$tmp/post.lua" "http://127.0.0.1:$OUR_PORT/rpc" >/dev/null
wrk -t1 -c"$CONNS" -d1s "http://127.0.0.1:$NGX_H1/health.json" >/dev/null

read -r our_h1 our_h1_p99 < <(run_wrk -s "$tmp/post.lua" "http://127.0.0.1:$OUR_PORT/rpc")
read -r ngx_h1 ngx_h1_p99 < <(run_wrk "http://127.0.0.1:$NGX_H1/health.json")
read -r our_h2 our_h2_p99 < <(run_h2load -d "$tmp/request.json" -H 'content-type: application/json' "http://127.0.0.1:$OUR_PORT/rpc")
read -r ngx_h2 ngx_h2_p99 < <(run_h2load "http://127.0.0.1:$NGX_H2/health.json")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0) print "n/a"; else printf "%.2f", a/b }'; }
echo "HTTP overhead: $CONNS connections, ${DURATION}s each, $THREADS server threads, h2c with $STREAMS streams per connection"
printf '%-10s %14s %12s %14s %12s %10s\n' protocol "ours req/s" "ours p99ms" "nginx req/s" "nginx p99ms" "ratio"
printf '%-10s %14.0f %12s %14.0f %12s %10s\n' "http/1.1" "$our_h1" "$our_h1_p99" "$ngx_h1" "$ngx_h1_p99" "$(ratio "$our_h1" "$ngx_h1")"
printf '%-10s %14.0f %12s %14.0f %12s %10s\n' "h2c" "$our_h2" "$our_h2_p99" "$ngx_h2" "$ngx_h2_p99" "$(ratio "$our_h2" "$ngx_h2")"
