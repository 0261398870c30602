#!/usr/bin/env bash
# HTTP throughput and memory of wemd next to a static nginx baseline.
# Run by hand (not in CI): bench/http/run.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 64),
# WRK_THREADS (default 4), HOLD (keep-alive connections for RSS, default 1000).
set -euo pipefail

HOLD="${HOLD:-1000}"
PROJECTS=10
. "$(dirname "$0")/common.sh"
# The least /healthz throughput of wemd, as a share of nginx's, that is good enough.
TARGET_RATIO="$(target_of healthz_ratio)"

require_wrk
if ! command -v nginx >/dev/null && ! [ -x /usr/sbin/nginx ]; then
  apt-get update -qq
  apt-get install -y -qq nginx-light || apt-get install -y -qq nginx
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

build_release wemd

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_wemd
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
stop_on_exit $!
for _ in $(seq $((START_TIMEOUT_S * 10))); do
  curl -fs "http://$HOST:$NGINX_PORT/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

EXPERIMENT_ID="$(python3 "$ROOT/bench/http/client.py" seed "$HOST" "$WEMD_PORT" "$PROJECTS")"
post_script "$WORK/post_run.lua" "{\"experiment_id\":$EXPERIMENT_ID,\"name\":\"bench-run\"}"

# Memory first, on a daemon that has served nothing but the seeding.
python3 "$ROOT/bench/http/client.py" rss "$HOST" "$WEMD_PORT" "$WEMD_PID" "$HOLD"

declare -A RPS
# Prints "requests/s p99" of one wrk run; fails if any request failed.
bench() {
  local name="$1"; shift
  local out
  out="$(run_wrk "$name" "$@")"
  local rps p99
  rps="$(wrk_figure "$out" rps)"
  p99="$(wrk_figure "$out" p99)"
  RPS[$name]="$rps"
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "workers: $WORKERS (wemd threads = nginx processes); wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s"
bench "nginx GET /healthz" "http://$HOST:$NGINX_PORT/healthz"
bench "wemd GET /healthz" "http://$HOST:$WEMD_PORT/healthz"
bench "wemd GET projects" "http://$HOST:$WEMD_PORT/api/experiments/projects"
bench "wemd POST runs" -s "$WORK/post_run.lua" "http://$HOST:$WEMD_PORT/api/experiments/runs"
RATIO="$(awk -v w="${RPS[wemd GET /healthz]}" -v n="${RPS[nginx GET /healthz]}" \
  'BEGIN { printf "%.3f", w / n }')"
echo "healthz ratio wemd/nginx: $RATIO (target $TARGET_RATIO)"
figure healthz_nginx_rps "${RPS[nginx GET /healthz]}"
figure healthz_rps "${RPS[wemd GET /healthz]}"
figure projects_rps "${RPS[wemd GET projects]}"
figure post_runs_rps "${RPS[wemd POST runs]}"
figure healthz_ratio "$RATIO"

