#!/usr/bin/env bash
# Snapshot reads of wemd over HTTP under wrk, beside GET /healthz.
# Run by hand (not in CI): bench/http/run_reads.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 64),
# WRK_THREADS (default 4), SOURCES (sources of the run, default 16),
# SNAPSHOTS (snapshots per source, default 4000), POINTS (max_points, 1600).
set -euo pipefail

SOURCES="${SOURCES:-16}"
SNAPSHOTS="${SNAPSHOTS:-4000}"
POINTS="${POINTS:-1600}"
# Bound on waiting for the run to fill.
FILL_TIMEOUT_S=600
. "$(dirname "$0")/common.sh"

require_wrk
build_release wemd

start_wemd
URL="http://$HOST:$WEMD_PORT"

python3 "$ROOT/bench/http/reads.py" fill "$HOST" "$WEMD_PORT" "$SOURCES" "$SNAPSHOTS" \
  >"$WORK/fill.out" 2>"$WORK/fill.err" &
FILL_PID=$!
stop_on_exit "$FILL_PID"
for _ in $(seq $((FILL_TIMEOUT_S * 10))); do
  [ -s "$WORK/fill.out" ] && break
  kill -0 "$FILL_PID" 2>/dev/null || { echo "fill failed: $(cat "$WORK/fill.err")" >&2; exit 1; }
  sleep 0.1
done
read -r RUN_ID SOURCE_ID <"$WORK/fill.out"
[ -n "$SOURCE_ID" ] || { echo "fill timed out" >&2; exit 1; }
cat "$WORK/fill.err"

LATEST_BODY="{\"run_id\":\"$RUN_ID\"}"
QUERY_BODY="{\"run_ids\":[\"$RUN_ID\"],\"source_ids\":[\"$SOURCE_ID\"],\"paths\":[\"/train/loss\",\"/train/lr\",\"/resources/gpu_0\",\"/resources/gpu_1\"],\"max_points\":$POINTS}"
post_script "$WORK/latest.lua" "$LATEST_BODY"
post_script "$WORK/query.lua" "$QUERY_BODY"

# One answer of each, to show what is measured.
size() { curl -s -o /dev/null -w '%{http_code} %{size_download} bytes' \
  -H 'content-type: application/json' -d "$2" "$URL$1"; }
echo "latest answer: $(size /api/snapshots/latest "$LATEST_BODY")"
echo "query answer:  $(size /api/snapshots/query "$QUERY_BODY")"

# Prints "requests/s p50 p99 transfer" of one wrk run and keeps its
# requests/s in RPS; reports failed requests.
RPS=0
bench() {
  local name="$1"; shift
  local out
  out="$(run_wrk "$name" "$@")"
  RPS="$(wrk_figure "$out" rps)"
  printf '%-40s %10s req/s   p50 %-8s p99 %-8s %s/s\n' "$name" "$RPS" \
    "$(wrk_figure "$out" p50)" "$(wrk_figure "$out" p99)" "$(wrk_figure "$out" transfer)"
}

# `bench` with one connection (and one wrk thread) instead of CONNECTIONS.
bench_one() {
  local connections="$CONNECTIONS" threads="$WRK_THREADS"
  CONNECTIONS=1 WRK_THREADS=1
  bench "$@"
  CONNECTIONS="$connections" WRK_THREADS="$threads"
}

echo "run: $SOURCES sources x $SNAPSHOTS snapshots; wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s"
echo "load average: $(cat /proc/loadavg)"
bench "GET /healthz" "$URL/healthz"
bench "POST latest ($SOURCES sources)" -s "$WORK/latest.lua" "$URL/api/snapshots/latest"
LATEST_MANY="$RPS"
bench "POST query (4 paths, $POINTS points)" -s "$WORK/query.lua" "$URL/api/snapshots/query"
QUERY_MANY="$RPS"
# How the reads scale: the same loads with one connection.
bench_one "POST latest, 1 connection" -s "$WORK/latest.lua" "$URL/api/snapshots/latest"
LATEST_ONE="$RPS"
bench_one "POST query, 1 connection" -s "$WORK/query.lua" "$URL/api/snapshots/query"
QUERY_ONE="$RPS"
awk -v lm="$LATEST_MANY" -v l1="$LATEST_ONE" -v qm="$QUERY_MANY" -v q1="$QUERY_ONE" \
  'BEGIN { printf "read scaling: latest %.1f, query %.1f\n", lm / l1, qm / q1 }'
echo "load average: $(cat /proc/loadavg)"
# The reads run on the blocking pool: /healthz stays quick while they load it.
echo "concurrently: query load and /healthz (each ${CONNECTIONS} connections)"
bench "  POST query under load" -s "$WORK/query.lua" "$URL/api/snapshots/query" &
QUERY_BENCH=$!
sleep 1
DURATION_SAVED="$DURATION"; DURATION=$((DURATION - 2))
bench "  GET /healthz beside the query load" "$URL/healthz"
DURATION="$DURATION_SAVED"
wait "$QUERY_BENCH"
