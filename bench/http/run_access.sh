#!/usr/bin/env bash
# What the access guard costs: GET /api/experiments/projects under wrk on a
# wemd in loopback mode, and on a wemd with WEM_API_TOKEN with a bearer token
# and with a login session cookie (one indexed session query per request), in
# the same run, rounds interleaved so that drift hits all three alike.
# Run by hand (not in CI): bench/http/run_access.sh
# Environment: BUILD_DIR (Release build dir, default build-http-bench),
# DURATION (wrk seconds, default 10), CONNECTIONS (wrk, default 64),
# WRK_THREADS (default 4), ROUNDS (default 2).
set -euo pipefail

ROUNDS="${ROUNDS:-2}"
PROJECTS=10
TOKEN="bench-token-0123456789-abcdefghijklmnop"
. "$(dirname "$0")/common.sh"
# Target: the bearer token's throughput as a share of loopback mode's.
BEARER_TARGET="$(target_of access_bearer_ratio)"

require_wrk
build_release wemd
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_wemd loopback
LOOPBACK_PORT="$WEMD_PORT"
WEM_API_TOKEN="$TOKEN" start_wemd token
TOKEN_PORT="$WEMD_PORT"

# The same projects on both daemons, so that both answer the same bytes.
seed() {  # port, curl arguments...
  local port="$1"; shift
  for i in $(seq 0 $((PROJECTS - 1))); do
    curl -fsS -o /dev/null -X POST -H 'content-type: application/json' "$@" \
      -d "{\"name\":\"bench-$i\"}" "http://$HOST:$port/api/experiments/projects"
  done
}
seed "$LOOPBACK_PORT"
seed "$TOKEN_PORT" -H "authorization: Bearer $TOKEN"

# A browser's login: the cookie comes back in set-cookie.
COOKIE="$(curl -fsS -D - -o /dev/null -X POST -H 'content-type: application/json' \
  -H "origin: http://$HOST:$TOKEN_PORT" -d "{\"password\":\"$TOKEN\"}" \
  "http://$HOST:$TOKEN_PORT/api/auth/login" |
  sed -n 's/^set-cookie: \(wem_session=[0-9a-f]*\);.*$/\1/p')"
[ -n "$COOKIE" ] || { echo "login set no cookie" >&2; exit 1; }

PROJECTS_PATH=/api/experiments/projects
declare -A RPS_SUM
bench() {  # name, wrk arguments...
  local name="$1"; shift
  local out rps
  out="$(run_wrk "$name" "$@")"
  rps="$(wrk_figure "$out" rps)"
  RPS_SUM[$name]="$(awk -v a="${RPS_SUM[$name]:-0}" -v b="$rps" 'BEGIN { print a + b }')"
  printf '  %-22s %12s req/s   p50 %-9s p99 %s\n' "$name" "$rps" \
    "$(wrk_figure "$out" p50)" "$(wrk_figure "$out" p99)"
}

echo "wrk: $WRK_THREADS threads, $CONNECTIONS connections, ${DURATION}s per run, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  bench "loopback" "http://$HOST:$LOOPBACK_PORT$PROJECTS_PATH"
  bench "token, bearer" -H "Authorization: Bearer $TOKEN" "http://$HOST:$TOKEN_PORT$PROJECTS_PATH"
  bench "token, session cookie" -H "Cookie: $COOKIE" "http://$HOST:$TOKEN_PORT$PROJECTS_PATH"
done
awk -v l="${RPS_SUM[loopback]}" -v b="${RPS_SUM[token, bearer]}" \
  -v c="${RPS_SUM[token, session cookie]}" -v target="$BEARER_TARGET" -v n="$ROUNDS" 'BEGIN {
    printf "mean req/s: loopback %.0f, bearer %.0f, cookie %.0f\n", l / n, b / n, c / n
    printf "bearer/loopback: %.3f (target %s)   cookie/loopback: %.3f\n", b / l, target, c / l
    printf "figure access_bearer_ratio %.3f\nfigure access_cookie_ratio %.3f\n", b / l, c / l
  }'
