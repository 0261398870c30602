#!/usr/bin/env bash
# Builds the browser UI into web/dist when it is missing or older than its sources, and installs
# its npm packages (npm ci, pinned by web/package-lock.json) when node_modules is missing or older
# than the lock. Prints one line saying what it did; the tools' own output is shown only when they
# fail. Needs node and npm (scripts/setup.sh installs them).
#
# Usage: bash scripts/build-ui.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

web=$wem_root/web
lock=$web/package-lock.json
# Written last by a build that succeeded: a build that fails halfway leaves none, so the next run
# builds again. The bundler empties dist/ first, so an old one never outlives a new build.
stamp=$web/dist/.built

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-ui: $tool not found; run scripts/setup.sh" >&2
    exit 1
  fi
done

# Two runs at once in one tree (the run and the test command) would both rewrite node_modules and
# dist: the second waits for the first, then finds the UI built.
exec 9<"$web"
flock 9

log=$(mktemp "${TMPDIR:-/tmp}/wem-build-ui.XXXXXX")
trap 'rm -f "$log"' EXIT

# Runs a tool quietly in web/, showing what it printed when it fails.
quietly() {
  if ! (cd "$web" && "$@") >"$log" 2>&1; then
    cat "$log" >&2
    echo "build-ui: '$*' failed in $web" >&2
    exit 1
  fi
}

# A source of the page newer than the last build: anything under web/ but the installed packages,
# the build itself and the browser tests (which the bundle does not contain).
changed_source() {
  find "$web" \( -path "$web/node_modules" -o -path "$web/dist" -o -path "$web/tests" \) -prune \
    -o -type f -newer "$stamp" -print -quit
}

installed=0
if [ ! -d "$web/node_modules" ] || [ "$lock" -nt "$web/node_modules" ]; then
  quietly npm ci --no-audit --no-fund
  # The folder's time marks the install, whatever npm did to the folder itself.
  touch "$web/node_modules"
  installed=1
fi

if [ "$installed" = 0 ] && [ -f "$stamp" ] && [ -z "$(changed_source)" ]; then
  echo "build-ui: web/dist is up to date"
  exit 0
fi
quietly npm run build
touch "$stamp"
if [ "$installed" = 1 ]; then
  echo "build-ui: installed the UI's npm packages and built web/dist"
else
  echo "build-ui: built web/dist"
fi
