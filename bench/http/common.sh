# What the HTTP bench scripts share: settings, building, wrk, a scratch
# directory and the servers they start. Sourced, not run:
#   . "$(dirname "$0")/common.sh"
# Settings a script wants other than the defaults below (CONNECTIONS,
# WRK_THREADS) it sets before sourcing; the environment overrides both.
# WEMD names a wemd binary to run instead of building one (bench/check.sh
# --against runs today's scripts against an older daemon this way).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-http-bench}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-4}"
HOST=127.0.0.1
# Bound on waiting for a server to come up.
START_TIMEOUT_S=20

require_wrk() {
  command -v wrk >/dev/null || { apt-get update -qq && apt-get install -y -qq wrk; }
}

# Builds `target` in Release in BUILD_DIR; further arguments go to cmake.
# Nothing to build for wemd when WEMD names one.
build_release() {
  local target="$1"; shift
  [ "$target" = wemd ] && [ -n "${WEMD:-}" ] && return
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  ninja -C "$BUILD_DIR" "$target" >/dev/null
}

# A scratch directory removed on exit, after the servers the script
# registered with `stop_on_exit` are stopped (last registered, first stopped).
# A script with more to undo first defines `before_cleanup`.
WORK="$(mktemp -d)"
STOP_PIDS=()
stop_on_exit() { STOP_PIDS+=("$1"); }
cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup || true; fi
  local i pid
  for ((i = ${#STOP_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${STOP_PIDS[i]}"
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to START_TIMEOUT_S for `pattern` to appear in `file`.
wait_for_line() {  # file, pattern
  for _ in $(seq $((START_TIMEOUT_S * 10))); do
    grep -q "$2" "$1" 2>/dev/null && break
    sleep 0.1
  done
}

# Starts wemd on a fresh data directory and a free port: sets WEMD_PID and
# WEMD_PORT, or exits with wemd's errors. A second daemon beside the first
# gets a `name` of its own for its files (default: wemd, with data in data/);
# it runs with the caller's environment, WEM_API_TOKEN included.
start_wemd() {  # [name]
  local name="${1:-wemd}"
  local data="$WORK/data"
  [ "$name" = wemd ] || data="$WORK/$name-data"
  "${WEMD:-$BUILD_DIR/server/wemd}" --data-dir "$data" --listen "$HOST:0" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
  WEMD_PID=$!
  stop_on_exit "$WEMD_PID"
  wait_for_line "$WORK/$name.out" "listening on"
  WEMD_PORT="$(sed -n 's/^wemd listening on http:\/\/.*:\([0-9]*\)$/\1/p' "$WORK/$name.out")"
  [ -n "$WEMD_PORT" ] || { echo "wemd did not start: $(cat "$WORK/$name.err")" >&2; exit 1; }
}

# Writes a wrk script that POSTs `body` as JSON.
post_script() {  # file, body
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.body = '$2'
LUA
}

# Prints wrk's report of one run with the settings above; names on standard
# error the failed requests of run `name`. Fails where wrk fails.
run_wrk() {  # name, wrk arguments...
  local name="$1"; shift
  local out
  out="$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s --latency "$@")" ||
    return
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "$name: errors:" >&2; grep "Non-2xx\|Socket errors" <<<"$out" >&2
  fi
  printf '%s\n' "$out"
}

# One figure of a wrk report: rps, p50, p99 or transfer (per second).
wrk_figure() {  # report, figure
  case "$2" in
    rps) awk '/^Requests\/sec:/ {print $2}' <<<"$1" ;;
    p50) awk '$1 == "50%" {print $2}' <<<"$1" ;;
    p99) awk '$1 == "99%" {print $2}' <<<"$1" ;;
    transfer) awk '/^Transfer\/sec:/ {print $2}' <<<"$1" ;;
  esac
}

# A wrk latency (800.00us, 1.23ms, 1.50s, 2.00m) in milliseconds.
wrk_ms() {  # latency
  awk -v t="$1" 'BEGIN {
    n = t + 0; unit = t; sub(/^[0-9.]+/, "", unit)
    scale["us"] = 0.001; scale["ms"] = 1; scale["s"] = 1000; scale["m"] = 60000
    if (!(unit in scale)) exit 1
    printf "%g\n", n * scale[unit]
  }'
}

# "<compare> <target>" of a figure: the targets live in one table, in
# bench/README.md.
target_of() {  # figure
  python3 "$ROOT/bench/check_figures.py" target "$ROOT/bench/README.md" "$1"
}

# One machine-readable line per figure, beside the human ones: bench/check.sh
# reads only these and compares each with its target in bench/README.md.
figure() {  # name, value
  printf 'figure %s %s\n' "$1" "$2"
}
