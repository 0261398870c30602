#!/usr/bin/env bash
# History pages per second of a snapshot source's own server under wrk.
# Run by hand (not in CI): bench/http/run_producer.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 16),
# WRK_THREADS (default 2), SNAPSHOTS (buffered 2 KiB snapshots, default 1024).
set -euo pipefail

CONNECTIONS="${CONNECTIONS:-16}"
WRK_THREADS="${WRK_THREADS:-2}"
SNAPSHOTS="${SNAPSHOTS:-1024}"
. "$(dirname "$0")/common.sh"

require_wrk
build_release producer_http_bench -DWEM_BENCH=ON
BENCH="$BUILD_DIR/bench/producer_http_bench"

SERVER_PID=""
# Not killed: closing its input (fd 3) lets the server stop on its own.
before_cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER_PID" ] && wait "$SERVER_PID" 2>/dev/null || true
}

# The server stops when its standard input closes (fd 3 here).
mkfifo "$WORK/stdin"
"$BENCH" --snapshots "$SNAPSHOTS" <"$WORK/stdin" >"$WORK/out" 2>"$WORK/err" &
SERVER_PID=$!
exec 3>"$WORK/stdin"
wait_for_line "$WORK/out" "listening on"
URL="$(sed -n 's/^listening on \(http:.*\)$/\1/p' "$WORK/out")"
[ -n "$URL" ] || { echo "server did not start: $(cat "$WORK/err")" >&2; exit 1; }
cat "$WORK/out"

# Pages move through the buffer like a catching-up scraper's cursor would.
cat >"$WORK/pages.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  local after = (n * 64) % ($SNAPSHOTS - 63)
  return wrk.format("GET", "/v1/snapshots/history?after=" .. after .. "&limit=64")
end
LUA

bench() {
  local name="$1"; shift
  local out
  out="$(run_wrk "$name" "$@")"
  printf '%-34s %10s req/s   p99 %-8s %s/s\n' "$name" \
    "$(wrk_figure "$out" rps)" "$(wrk_figure "$out" p99)" "$(wrk_figure "$out" transfer)"
}

echo "one server thread; wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s"
bench "history pages (64 x 2 KiB)" -s "$WORK/pages.lua" "$URL"
bench "latest (one 2 KiB snapshot)" "$URL/v1/snapshots/latest"
bench "healthz" "$URL/healthz"
