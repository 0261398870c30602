#!/usr/bin/env bash
# Every benchmark that has a target, on a Release build: one line per figure
# with its target and reference from the table of bench/README.md, `ok` or
# `SHORT`, and the load average before and after. Exits 1 when a figure falls
# short (a bench that fails or prints nothing counts as SHORT), 2 on a usage
# or build error. Run by hand, not in CI.
#
#   bench/check.sh [--only BENCH[,BENCH...]] [--quick] [--against COMMIT] [--list]
#
#   --only     run these benches only (names: --list)
#   --quick    smaller loads and shorter runs, for working on the script or a
#              bench; its figures are not comparable to the targets
#   --against  also build COMMIT (Release, in a temporary git worktree) and run
#              today's run_reads.sh against its wemd right after today's, then
#              print both runs' read lines side by side with the ratio now/then
#   --list     the benches and the figures of each, then exit
#
# Environment: BUILD_DIR (Release build, default build-bench), LOG_DIR (each
# bench's full output, default BUILD_DIR/check-logs), UI_LARGE_DATA (the UI
# bench's --large-data: its large experiments kept between runs).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TABLE="$ROOT/bench/README.md"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
LOG_DIR="${LOG_DIR:-$BUILD_DIR/check-logs}"
# The machine is shared: at most this many compile jobs.
JOBS="${JOBS:-8}"
# What a bench may take at most before it is stopped and counted as failed,
# in seconds: about twice its longest run seen on a busy machine (load
# average 25 to 57: the drain took 866 s, the large reads 330 s).
declare -A LIMIT_S=([json]=300 [series]=600 [ingest]=600 [drain]=1800 [tables]=600 [wal]=300 [wal_growth]=600 [http]=400
  [access]=400 [ui]=2400 [reads]=900 [table_reads]=900 [large_reads]=1800 [idle]=600)
# Grace after the stop before a bench is killed.
KILL_AFTER_S=30
BENCH_TARGETS=(wemd json_bench series_query_bench ingest_bench scrape_drain_bench table_read_bench wal_bench
  scrape_sources)

figures() { python3 "$ROOT/bench/check_figures.py" "$@"; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

ONLY="" QUICK=0 AGAINST="" LIST=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) [ $# -ge 2 ] || usage; ONLY="$2"; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --against) [ $# -ge 2 ] || usage; AGAINST="$2"; shift 2 ;;
    --list) LIST=1; shift ;;
    *) usage ;;
  esac
done

# The benches to run: those of the table (in its order), or of --only.
ALL="$(figures benches "$TABLE")" || exit 2
if [ "$LIST" = 1 ]; then
  for bench in $ALL; do
    echo "$bench: $(figures table "$TABLE" | awk -v b="$bench" '$4 == b {print $1}' | xargs)"
  done
  exit 0
fi
BENCHES=()
for bench in ${ONLY//,/ }; do
  [[ " $ALL " == *" $bench "* ]] || { echo "check: no bench $bench (have: $ALL)" >&2; exit 2; }
done
for bench in $ALL; do
  if [ -z "$ONLY" ] || [[ ",$ONLY," == *",$bench,"* ]] ||
    { [ -n "$AGAINST" ] && [ "$bench" = reads ]; }; then
    BENCHES+=("$bench")
  fi
done

# Sets CMD to a script of bench/http/ on BUILD_DIR's wemd, with the quick
# settings given in quick mode.
http_command() {  # script, quick settings...
  local script="$1"; shift
  CMD=(env BUILD_DIR="$BUILD_DIR")
  [ "$QUICK" = 0 ] || CMD+=("$@")
  CMD+=(bash "$ROOT/bench/http/$script")
}

# Sets CMD to the command line of `bench` (an environment first, through env).
command_of() {  # bench
  local b="$BUILD_DIR/bench"
  case "$1" in
    json) CMD=("$b/json_bench") ;;
    ingest) CMD=("$b/ingest_bench") ;;
    series) CMD=("$b/series_query_bench") ;;
    drain)
      CMD=("$b/scrape_drain_bench" --snapshots 1000)
      [ "$QUICK" = 0 ] || CMD+=(--sources 16) ;;
    tables) CMD=("$b/table_read_bench") ;;
    wal_growth)
      CMD=(python3 "$ROOT/bench/soak/wal_growth.py" --build "$BUILD_DIR")
      [ "$QUICK" = 0 ] || CMD+=(--seconds 20) ;;
    wal) CMD=("$b/wal_bench" "$([ "$QUICK" = 0 ] && echo 60 || echo 10)") ;;
    http) http_command run.sh DURATION=3 HOLD=200 ;;
    access) http_command run_access.sh DURATION=3 ROUNDS=1 ;;
    reads) http_command run_reads.sh DURATION=4 SNAPSHOTS=500 ;;
    table_reads) http_command run_table_reads.sh SNAPSHOTS=48 READS=16 ;;
    large_reads)
      http_command run_large_reads.sh SNAPSHOTS=48 HISTORY_CLIENTS=8 MIXED_READS=8 \
        UNREAD_CLIENTS=4 UNREAD_HOLD_S=5 QUEUED_READS=60 CLOSE_CLIENTS=8 IDLE_WAIT_S=10 \
        SETTLE_S=3 ;;
    ui)
      # Release like the rest: the UI bench builds wemd and the module through scripts/build.sh.
      CMD=(env WEM_BUILD_DIR="$BUILD_DIR" WEM_BUILD_TYPE=Release bash "$ROOT/bench/ui/run.sh")
      [ "$QUICK" = 0 ] || CMD+=(--snapshots 1000)
      [ -z "${UI_LARGE_DATA:-}" ] || CMD+=(--large-data "$UI_LARGE_DATA") ;;
    idle)
      CMD=(python3 "$ROOT/bench/soak/idle_cost.py" --build "$BUILD_DIR")
      [ "$QUICK" = 0 ] || CMD+=(--sources 32 --seconds 10) ;;
    *) return 1 ;;
  esac
}

# Runs `bench` with its output in LOG_DIR/<log>.log (`log` defaults to the
# bench's name), stopped after its limit, and prints a line as it starts and
# ends; adds `log` to FAILED when it fails. Further arguments are variables
# of its environment.
FAILED=()
RUNNING=""
run_bench() {  # bench, [log, [NAME=value...]]
  local bench="$1" log="${2:-$1}"
  shift $(($# < 2 ? $# : 2))
  command_of "$bench" || { echo "$log: no command to run it" >&2; FAILED+=("$log"); return 0; }
  local started=$SECONDS status=0 how=done
  printf '%-12s running (limit %s s), load average %s\n' "$log" "${LIMIT_S[$bench]}" \
    "$(load_average)"
  # In the background, so that an interrupt of this script stops it at once.
  timeout --kill-after="$KILL_AFTER_S" "${LIMIT_S[$bench]}" env "$@" "${CMD[@]}" \
    </dev/null >"$LOG_DIR/$log.log" 2>&1 &
  RUNNING=$!
  wait "$RUNNING" || status=$?
  RUNNING=""
  if [ "$status" != 0 ]; then
    FAILED+=("$log")
    how="FAILED (exit $status$([ "$status" != 124 ] || echo ', out of time'))"
    how+=", see $LOG_DIR/$log.log"
  fi
  printf '%-12s %s in %d s, load average %s\n' "$log" "$how" $((SECONDS - started)) \
    "$(load_average)"
}

# Builds every bench and wemd in Release in BUILD_DIR.
build() {
  # Paths hashed relative to the root: the compiler cache hits across
  # worktrees, an --against one included.
  CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DWEM_BENCH=ON -DWEM_TESTS=OFF >"$LOG_DIR/build.log" 2>&1 &&
    CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true ninja -C "$BUILD_DIR" -j "$JOBS" \
      "${BENCH_TARGETS[@]}" >>"$LOG_DIR/build.log" 2>&1
}

# --against: COMMIT's sources in a temporary worktree, its wemd built there
# (the build directory named as ours, so that the compiler cache hits),
# removed on exit.
AGAINST_DIR=""
remove_against() {
  [ -n "$AGAINST_DIR" ] || return 0
  git -C "$ROOT" worktree remove --force "$AGAINST_DIR/src" 2>/dev/null || true
  rm -rf "$AGAINST_DIR"
  git -C "$ROOT" worktree prune
}

# timeout runs a bench in a process group of its own: stopping the group
# stops the bench and every server it started.
stop_running() {
  [ -n "$RUNNING" ] || return 0
  # Before timeout has made its group, the signal goes to timeout, which passes it on.
  kill -TERM -- "-$RUNNING" 2>/dev/null || kill -TERM "$RUNNING" 2>/dev/null || true
}
trap 'stop_running; remove_against' EXIT
trap 'exit 130' INT TERM

build_against() {  # commit
  AGAINST_DIR="$(mktemp -d "${TMPDIR:-/tmp}/wem-against.XXXXXX")"
  local src="$AGAINST_DIR/src" build="$AGAINST_DIR/src/build-bench"
  git -C "$ROOT" worktree add --detach "$src" "$1" >"$LOG_DIR/build-against.log" 2>&1 &&
    CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true cmake -S "$src" -B "$build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DWEM_TESTS=OFF >>"$LOG_DIR/build-against.log" 2>&1 &&
    CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true ninja -C "$build" -j "$JOBS" wemd \
      >>"$LOG_DIR/build-against.log" 2>&1 &&
    AGAINST_WEMD="$build/server/wemd"
}

STARTED=$SECONDS
mkdir -p "$LOG_DIR"
rm -f "$LOG_DIR"/*.log
echo "bench check of $(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD || echo ' (with changes)'), $(nproc) cores, $(date -u '+%F %T') UTC"
echo "load average before: $(load_average)"
[ "$QUICK" = 0 ] || echo "quick mode: smaller loads; the figures are not comparable to the targets"
echo "benches: ${BENCHES[*]}; logs in $LOG_DIR"
if [ -n "$AGAINST" ]; then
  AGAINST_COMMIT="$(git -C "$ROOT" rev-parse --verify --quiet "$AGAINST^{commit}")" ||
    { echo "check: no commit $AGAINST" >&2; exit 2; }
  echo "building $(git -C "$ROOT" rev-parse --short "$AGAINST_COMMIT") in a temporary worktree"
  build_against "$AGAINST_COMMIT" ||
    { echo "check: building $AGAINST failed, see $LOG_DIR/build-against.log" >&2; exit 2; }
fi
echo "building in $BUILD_DIR"
build || { echo "check: the build failed, see $LOG_DIR/build.log" >&2; exit 2; }

for bench in "${BENCHES[@]}"; do
  run_bench "$bench"
  # Then right after now, so that both see the same machine.
  if [ -n "$AGAINST" ] && [ "$bench" = reads ]; then
    run_bench reads reads-then WEMD="$AGAINST_WEMD"
  fi
done

echo
echo "load average after: $(load_average); $(((SECONDS - STARTED) / 60)) min $(((SECONDS - STARTED) % 60)) s in all"
status=0
ran="$(IFS=,; echo "${BENCHES[*]}")"
failed="$(IFS=,; echo "${FAILED[*]:-}")"
logs=()
for bench in "${BENCHES[@]}"; do logs+=("$LOG_DIR/$bench.log"); done
figures check "$TABLE" --failed "$failed" "$ran" "${logs[@]}" || status=$?
if [ -n "$AGAINST" ]; then
  echo
  echo "snapshot reads (run_reads.sh), now $(git -C "$ROOT" rev-parse --short HEAD) against then $(git -C "$ROOT" rev-parse --short "$AGAINST_COMMIT"):"
  figures compare "$LOG_DIR/reads.log" "$LOG_DIR/reads-then.log"
fi
exit "$status"
