#!/usr/bin/env bash
# HTTP throughput and memory of wemd next to a static nginx baseline.
# Run by hand (not in CI): bench/http/run.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 64),
# WRK_THREADS (default 4), HOLD (keep-alive connections for RSS, default 1000).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-http-bench}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-4}"
HOLD="${HOLD:-1000}"
PROJECTS=10
HOST=127.0.0.1
# Bound on waiting for a server to come up.
START_TIMEOUT_S=20

need_install=()
command -v wrk >/dev/null || need_install+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need_install+=(nginx)
if [ ${#need_install[@]} -gt 0 ]; then
  apt-get update -qq
  for pkg in "${need_install[@]}"; do
    if [ "$pkg" = nginx ]; then
      apt-get install -y -qq nginx-light || apt-get install -y -qq nginx
    else
      apt-get install -y -qq "$pkg"
    fi
  done
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" wemd >/dev/null
WEMD="$BUILD_DIR/server/wemd"

WORK="$(mktemp -d)"
WEMD_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$WEMD_PID" ] && kill "$WEMD_PID" 2>/dev/null && wait "$WEMD_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

"$WEMD" --data-dir "$WORK/data" --listen "$HOST:0" >"$WORK/wemd.out" 2>"$WORK/wemd.err" &
WEMD_PID=$!
for _ in $(seq $((START_TIMEOUT_S * 10))); do
  grep -q "listening on" "$WORK/wemd.out" 2>/dev/null && break
  sleep 0.1
done
WEMD_PORT="$(sed -n 's/^wemd listening on http:\/\/.*:\([0-9]*\)$/\1/p' "$WORK/wemd.out")"
[ -n "$WEMD_PORT" ] || { echo "wemd did not start: $(cat "$WORK/wemd.err")" >&2; exit 1; }
# wemd runs one worker thread per hardware thread.
WORKERS="$(nproc 2>/dev/null || sysctl -n hw.ncpu)"

NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen $HOST:$NGINX_PORT;
    location = /healthz { default_type text/plain; return 200 "ok\n"; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq $((START_TIMEOUT_S * 10))); do
  curl -fs "http://$HOST:$NGINX_PORT/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

EXPERIMENT_ID="$(python3 "$ROOT/bench/http/client.py" seed "$HOST" "$WEMD_PORT" "$PROJECTS")"
cat >"$WORK/post_run.lua" <<LUA
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.body = '{"experiment_id":$EXPERIMENT_ID,"name":"bench-run"}'
LUA

# Memory first, on a daemon that has served nothing but the seeding.
python3 "$ROOT/bench/http/client.py" rss "$HOST" "$WEMD_PORT" "$WEMD_PID" "$HOLD"

declare -A RPS
# Prints "requests/s p99" of one wrk run; fails if any request failed.
bench() {
  local name="$1"; shift
  local out
  out="$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s --latency "$@")"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "$name: errors:" >&2; grep "Non-2xx\|Socket errors" <<<"$out" >&2
  fi
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  RPS[$name]="$rps"
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "workers: $WORKERS (wemd threads = nginx processes); wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s"
bench "nginx GET /healthz" "http://$HOST:$NGINX_PORT/healthz"
bench "wemd GET /healthz" "http://$HOST:$WEMD_PORT/healthz"
bench "wemd GET projects" "http://$HOST:$WEMD_PORT/api/experiments/projects"
bench "wemd POST runs" -s "$WORK/post_run.lua" "http://$HOST:$WEMD_PORT/api/experiments/runs"
awk -v w="${RPS[wemd GET /healthz]}" -v n="${RPS[nginx GET /healthz]}" \
  'BEGIN { printf "healthz ratio wemd/nginx: %.2f (target >= 0.5)\n", w / n }'

