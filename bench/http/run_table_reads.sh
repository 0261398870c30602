#!/usr/bin/env bash
# Concurrent heavy table and view reads of wemd: its peak and settled memory,
# the reads' deadline failures and /healthz latency meanwhile (table_reads.py).
# Run by hand (not in CI): bench/http/run_table_reads.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# SOURCES (16), ROWS (records per state, 15000), SNAPSHOTS (in all, 300),
# READS (concurrent reads, 64).
set -euo pipefail

. "$(dirname "$0")/common.sh"

build_release wemd
start_wemd
echo "load average before: $(cat /proc/loadavg)"
python3 -u "$ROOT/bench/http/table_reads.py" "$HOST" "$WEMD_PORT" "$WEMD_PID"
echo "load average after: $(cat /proc/loadavg)"
