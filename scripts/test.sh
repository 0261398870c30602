#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; exits with the test run's status.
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

bash "$here/setup.sh"
bash "$here/build.sh"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$wem_build_dir"
status=0
ctest --output-on-failure --timeout "$default_test_timeout_s" -j"$(nproc)" || status=$?
exit "$status"
