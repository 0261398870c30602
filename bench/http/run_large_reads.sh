#!/usr/bin/env bash
# wemd's large reads under busy or hostile clients (large_reads.py): many
# full history pages, pages never read, a queue of heavy table reads, and
# clients that leave before their answer; memory, threads, answers by status
# and light-request latency for each.
# Run by hand (not in CI): bench/http/run_large_reads.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# SOURCES (16), ROWS (records per state, 15000), SNAPSHOTS (in all, 300),
# HISTORY_CLIENTS (64), MIXED_READS (64), UNREAD_CLIENTS (24),
# UNREAD_HOLD_S (40), QUEUED_READS (600), CLOSE_CLIENTS (64),
# CLOSE_AFTER_S (1), IDLE_WAIT_S (35), SETTLE_S (10), LIGHT_PER_S (4),
# HEAVY_SOURCES (8), HEAVY_UNREAD (64), HEAVY_LOOPERS (8), HEAVY_QUEUED (600),
# HEAVY_S (30), HEAVY_ASK_S (0.1), LOADS (all: history mixed unread queued
# close heavy).
set -euo pipefail

. "$(dirname "$0")/common.sh"

build_release wemd
start_wemd
echo "load average before: $(cat /proc/loadavg)"
python3 -u "$ROOT/bench/http/large_reads.py" "$HOST" "$WEMD_PORT" "$WEMD_PID"
echo "load average after: $(cat /proc/loadavg)"
