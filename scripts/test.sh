#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ sources, builds everything and runs
# every test; exits non-zero on a formatting difference, else with the test run's status.
#
# Usage: bash scripts/test.sh
#        WEM_SANITIZE=1 bash scripts/test.sh     (sanitizer build in build-asan/)
# Other build settings: see scripts/env.sh.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/env.sh"

# A test that hangs must fail the run rather than hold it until CI gives up; tests that need
# longer set their own TIMEOUT property.
readonly default_test_timeout_s=600

# The C++ sources, NUL-separated: those git tracks, or in a copy without git metadata every one
# below the project root outside hidden and build directories.
cpp_sources() {
  if git -C "$wem_root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$wem_root" ls-files -z -- '*.cpp' '*.hpp'
  else
    find "$wem_root" \( -path "$wem_root/.*" -o -path "$wem_root/build*" -o -path "$wem_build_dir" \) \
      -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -printf '%P\0'
  fi
}

# Fails when clang-format-14 would change any C++ source; its diagnostics name the places.
check_format() {
  if ! command -v clang-format-14 >/dev/null; then
    echo "test: clang-format-14 not found; install it (see scripts/setup.sh)" >&2
    return 1
  fi
  if ! (cd "$wem_root" && cpp_sources | xargs -0 -r clang-format-14 --dry-run --Werror); then
    echo "test: run clang-format-14 -i on the files above" >&2
    return 1
  fi
}

bash "$here/setup.sh"
check_format
# A build of this project prints no warning: the test run fails on one.
WEM_WERROR=1 bash "$here/build.sh"
# The browser tests run against the built UI.
bash "$here/build-ui.sh"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$wem_build_dir"
status=0
ctest --output-on-failure --timeout "$default_test_timeout_s" -j"$(nproc)" || status=$?
exit "$status"
