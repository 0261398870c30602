#!/usr/bin/env bash
# The browser UI's bench (bench/ui/README.md): builds wemd and the Python module in the project's
# build directory (scripts/env.sh) and the UI, then runs ui_bench.py in headless Chromium.
#
# Usage: bench/ui/run.sh [--snapshots N]
# Environment: WEMD=path/to/wemd runs that daemon instead of the build's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$here/../../scripts
source "$scripts/env.sh"

# The machine may be shared: at most this many compile jobs.
readonly jobs=8
bash "$scripts/build.sh" -j"$jobs" wemd _native >/dev/null
bash "$scripts/build-ui.sh"

export WEMD=${WEMD:-$wem_build_dir/server/wemd}
export WEM_UI_DIR=$wem_root/web/dist
export PYTHONPATH=$wem_build_dir/python/package
# Selenium is Debian's package, which only Debian's own interpreter sees.
exec /usr/bin/python3 "$here/ui_bench.py" "$@"
