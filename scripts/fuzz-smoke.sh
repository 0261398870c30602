#!/usr/bin/env bash
# A short libFuzzer run of one fuzz target in its own clang build.
#
# Usage: bash scripts/fuzz-smoke.sh [BUILD_DIR [TARGET]]
# TARGET is json_fuzz (the JSON reader; the default) or table_request_fuzz (the table request
# readers), both in core/fuzz, or guard_fuzz (the request guard's header parsing) or head_fuzz
# (the HTTP server's reading of a request's head), both in server/fuzz.
# Builds it in BUILD_DIR (default: `fuzz` in the project's build directory, see scripts/env.sh;
# ctest passes the one in the build tree it runs from) and runs it for a few seconds from a
# temporary copy of its seed corpus (DIR/corpus/NAME, with the dictionary DIR/NAME.dict, for
# TARGET NAME_fuzz in DIR), so the sources are never written to. Exits non-zero when the
# toolchain is missing, the build fails or the fuzzer finds a crash; the crashing input is kept
# under BUILD_DIR/crashes/.
#
# Environment: FUZZ_SECONDS (default 20) and FUZZ_MAX_LEN (default 4096).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

root=$wem_root
build=${1:-$wem_build_dir/fuzz}
target=${2:-json_fuzz}
name=${target%_fuzz}
case $target in
  json_fuzz | table_request_fuzz) dir=core/fuzz ;;
  guard_fuzz | head_fuzz) dir=server/fuzz ;;
  *) echo "fuzz-smoke: unknown target $target (json_fuzz, table_request_fuzz, guard_fuzz or head_fuzz)" >&2; exit 2 ;;
esac
seconds="${FUZZ_SECONDS:-20}"
max_len="${FUZZ_MAX_LEN:-4096}"

for tool in clang-14 clang++-14 cmake ninja; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fuzz-smoke: $tool not found; install clang-14, libclang-rt-14-dev, cmake and ninja" >&2
    exit 2
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/wem-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The runtime ships in a separate package from the compiler, so check that a
# fuzzer actually links before spending time on the build.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! printf '%s\n' "$probe" |
    clang++-14 -x c++ -fsanitize=fuzzer,address,undefined - -o "$work/probe" 2>"$work/probe.log"; then
  echo "fuzz-smoke: clang++-14 cannot link a libFuzzer target (is libclang-rt-14-dev installed?):" >&2
  cat "$work/probe.log" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEM_FUZZ=ON -DWEM_TESTS=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" "$target"

cp -R "$root/$dir/corpus/$name" "$work/corpus"
mkdir -p "$build/crashes"

status=0
"$build/$dir/$target" "$work/corpus" \
  -dict="$root/$dir/$name.dict" \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -artifact_prefix="$build/crashes/" -print_final_stats=1 \
  >"$work/fuzz.log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  cat "$work/fuzz.log" >&2
  echo "fuzz-smoke: $target failed (exit $status); inputs kept in $build/crashes/" >&2
  exit 1
fi
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$work/fuzz.log" || true
echo "fuzz-smoke: no crash of $target in ${seconds}s"
