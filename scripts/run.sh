#!/usr/bin/env bash
# Installs what is missing, builds the daemon and the browser UI (web/dist), and starts the daemon
# wemd on the data directory ./data (created on first use); it listens on 127.0.0.1:9110 unless
# given --listen, and serves the UI at http://127.0.0.1:9110/.
#
# Usage: bash scripts/run.sh [wemd options...]    e.g. --listen 127.0.0.1:8080 --ui-dir web/dist
# Other build settings: see scripts/env.sh.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/env.sh"

bash "$here/setup.sh"
# Configure once so the target list is known, then build only the daemon when it exists.
bash "$here/build.sh" -t query wemd >/dev/null 2>&1 && has_wemd=1 || has_wemd=0
if [ "$has_wemd" = 1 ]; then
  bash "$here/build.sh" wemd
else
  bash "$here/build.sh"
fi

bash "$here/build-ui.sh"

wemd=$wem_build_dir/server/wemd
if [ ! -x "$wemd" ]; then
  echo "run: the build did not produce $wemd" >&2
  exit 1
fi
cd "$wem_root"
mkdir -p data
exec "$wemd" --data-dir ./data "$@"
