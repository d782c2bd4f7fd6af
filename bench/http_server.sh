#!/usr/bin/env bash
# kiv-api's HTTP server beside nginx serving a static file, in the same run:
#   - wrk on GET /health with 16 and with 2,000 connections (p50, p99);
#   - one request at a time on one keep-alive connection (p50);
#   - 10,000 idle TCP connections held (reopened as the server closes them) while
#     a normal request is timed every 20 ms: threads, memory per connection, p99.
#   bench/http_server.sh [seconds per wrk run, default 10] [idle connections, default 10000]
# kiv-api counts every request in its window of 240 a minute: past that it answers
# 429, so the wrk figures are those of the 429 path (said beside them).
# Builds without sanitizers (KIV_BUILD_DIR, default build-release); needs root,
# nginx, wrk and python3. Runs in the test sandbox (private network and /run).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KIV_SANDBOXED_BENCH:-}" != 1 ]; then
  build=${KIV_BUILD_DIR:-build-release}
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF
  fi
  cmake --build "$build" --target kiv-sandbox kiv-api
  exec env KIV_SANDBOXED_BENCH=1 KIV_BENCH_API="$PWD/$build/cmd/kiv-api/kiv-api" "$build/testing/kiv-sandbox" "$0" "$@"
fi

seconds=${1:-10}
idle=${2:-10000}
dir=$(mktemp -d /run/kiv-bench.XXXXXX)
chmod 0755 "$dir"  # nginx's workers read the static file as nobody
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # at least the idle connections and a few hundred more

# nginx: a static file, as many workers as cores, keep-alive as kiv-api's idle time.
mkdir -p "$dir/www" "$dir/nginx"
printf '{"status":"ok"}\n' > "$dir/www/health"
chmod -R a+rX "$dir/www"
cat > "$dir/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile $(ulimit -Hn);
pid $dir/nginx.pid;
error_log $dir/nginx/error.log;
daemon off;
events { worker_connections 30000; }
http {
  access_log off;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:8081 backlog=4096;
    root $dir/www;
    default_type application/json;
  }
}
CONF
nginx -c "$dir/nginx.conf" &
pids+=($!)

printf '%s\n' '{"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}}' > "$dir/draft.json"
KIV_DEFAULT_CONFIG="$dir/draft.json" KIV_ORIGIN=https://192.0.2.10 KIV_RENDERER="$PWD/standins/kivctl.py" \
  "$KIV_BENCH_API" 2> "$dir/api.log" &
api=$!
pids+=($api)
echo "$api" > "$dir/api.pid"
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:8080/ 2>/dev/null && curl -s -o /dev/null http://127.0.0.1:8081/health && break
  sleep 0.1
done
nginx_master=$(cat "$dir/nginx.pid")
echo "$nginx_master" > "$dir/nginx-master.pid"

host=192.0.2.10
api_url=http://127.0.0.1:8080/health
nginx_url=http://127.0.0.1:8081/health
echo "kiv-api /health: $(curl -s -H "Host: $host" $api_url)"

latency() {  # p50 and p99 from wrk --latency output
  awk '/^ +50%/{p50=$2} /^ +99%/{p99=$2} /Requests\/sec/{rps=$2} /Non-2xx/{n=$NF} END{printf "p50=%s p99=%s req/s=%s non-2xx=%s", p50, p99, rps, n+0}'
}
run_wrk() {  # name url threads connections
  wrk -t"$3" -c"$4" -d"${seconds}s" --latency -H "Host: $host" "$2" 2>&1 | latency
}

echo "== wrk, 16 connections, ${seconds}s"
echo "kiv-api: $(run_wrk api $api_url 2 16)   (mostly 429: 240 requests a minute)"
echo "nginx:   $(run_wrk nginx $nginx_url 2 16)"
echo "== wrk, 2000 connections, ${seconds}s"
echo "kiv-api: $(run_wrk api $api_url 4 2000)   (mostly 429: 240 requests a minute)"
echo "nginx:   $(run_wrk nginx $nginx_url 4 2000)"
echo "== one request at a time on one keep-alive connection, ${seconds}s"
echo "kiv-api: $(run_wrk api $api_url 1 1)"
echo "nginx:   $(run_wrk nginx $nginx_url 1 1)"

echo "== $idle idle connections held for 20 s, a request every 20 ms"
echo "kiv-api:"
python3 bench/idle_hold.py 127.0.0.1 8080 "$idle" 20 "$host" /health "$dir/api.pid" | sed 's/^/  /'
echo "nginx (its workers together):"
pgrep -P "$nginx_master" > "$dir/nginx-worker.pid"
python3 bench/idle_hold.py 127.0.0.1 8081 "$idle" 20 "$host" /health "$dir/nginx-worker.pid" | sed 's/^/  /'
echo "kiv-api threads after: $(awk '/^Threads/{print $2}' /proc/$api/status)"
