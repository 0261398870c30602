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

# Prints "requests/s p50 p99 transfer" of one wrk run, and its figures
# reads_<key>_rps, _p50_ms and _p99_ms; keeps its requests/s in RPS; reports
# failed requests.
RPS=0
bench() {
  local key="$1" name="$2"; shift 2
  local out p50 p99
  out="$(run_wrk "$name" "$@")"
  RPS="$(wrk_figure "$out" rps)"
  p50="$(wrk_figure "$out" p50)" p99="$(wrk_figure "$out" p99)"
  printf '%-40s %10s req/s   p50 %-8s p99 %-8s %s/s\n' "$name" "$RPS" "$p50" "$p99" \
    "$(wrk_figure "$out" transfer)"
  figure "reads_${key}_rps" "$RPS"
  # wrk reports latencies of 0 when nothing was answered: no figure then.
  if awk -v r="$RPS" 'BEGIN { exit !(r > 0) }'; then
    figure "reads_${key}_p50_ms" "$(wrk_ms "$p50")"
    figure "reads_${key}_p99_ms" "$(wrk_ms "$p99")"
  else
    echo "$name: no request answered" >&2
  fi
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
bench healthz "GET /healthz" "$URL/healthz"
bench latest "POST latest ($SOURCES sources)" -s "$WORK/latest.lua" "$URL/api/snapshots/latest"
LATEST_MANY="$RPS"
bench query "POST query (4 paths, $POINTS points)" -s "$WORK/query.lua" "$URL/api/snapshots/query"
QUERY_MANY="$RPS"
# How the reads scale: the same loads with one connection.
bench_one latest_1conn "POST latest, 1 connection" -s "$WORK/latest.lua" "$URL/api/snapshots/latest"
LATEST_ONE="$RPS"
bench_one query_1conn "POST query, 1 connection" -s "$WORK/query.lua" "$URL/api/snapshots/query"
QUERY_ONE="$RPS"
SCALING_LATEST="$(awk -v m="$LATEST_MANY" -v o="$LATEST_ONE" 'BEGIN { printf "%.2f", m / o }')"
SCALING_QUERY="$(awk -v m="$QUERY_MANY" -v o="$QUERY_ONE" 'BEGIN { printf "%.2f", m / o }')"
echo "read scaling: latest $SCALING_LATEST, query $SCALING_QUERY (target $(target_of read_scaling_latest), $(target_of read_scaling_query))"
figure read_scaling_latest "$SCALING_LATEST"
figure read_scaling_query "$SCALING_QUERY"
echo "load average: $(cat /proc/loadavg)"
# The reads run on the blocking pool: /healthz stays quick while they load it.
echo "concurrently: query load and /healthz (each ${CONNECTIONS} connections)"
bench query_beside_healthz "  POST query under load" -s "$WORK/query.lua" "$URL/api/snapshots/query" &
QUERY_BENCH=$!
sleep 1
DURATION_SAVED="$DURATION"; DURATION=$((DURATION - 2))
bench healthz_beside_query "  GET /healthz beside the query load" "$URL/healthz"
DURATION="$DURATION_SAVED"
wait "$QUERY_BENCH"
