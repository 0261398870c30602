#!/usr/bin/env bash
# History pages per second of a snapshot source's own server under wrk.
# Run by hand (not in CI): bench/http/run_producer.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 16),
# WRK_THREADS (default 2), SNAPSHOTS (buffered 2 KiB snapshots, default 1024).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-http-bench}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-16}"
WRK_THREADS="${WRK_THREADS:-2}"
SNAPSHOTS="${SNAPSHOTS:-1024}"
# Bound on waiting for the server to come up.
START_TIMEOUT_S=20

command -v wrk >/dev/null || { apt-get update -qq && apt-get install -y -qq wrk; }

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEM_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" producer_http_bench >/dev/null
BENCH="$BUILD_DIR/bench/producer_http_bench"

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER_PID" ] && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The server stops when its standard input closes (fd 3 here).
mkfifo "$WORK/stdin"
"$BENCH" --snapshots "$SNAPSHOTS" <"$WORK/stdin" >"$WORK/out" 2>"$WORK/err" &
SERVER_PID=$!
exec 3>"$WORK/stdin"
for _ in $(seq $((START_TIMEOUT_S * 10))); do
  grep -q "listening on" "$WORK/out" 2>/dev/null && break
  sleep 0.1
done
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
  out="$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s --latency "$@")"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "$name: errors:" >&2; grep "Non-2xx\|Socket errors" <<<"$out" >&2
  fi
  printf '%-34s %10s req/s   p99 %-8s %s/s\n' "$name" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")"
}

echo "one server thread; wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s"
bench "history pages (64 x 2 KiB)" -s "$WORK/pages.lua" "$URL"
bench "latest (one 2 KiB snapshot)" "$URL/v1/snapshots/latest"
bench "healthz" "$URL/healthz"
