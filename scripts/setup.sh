#!/usr/bin/env bash
# Installs every package needed to build and test the project on Debian 12, and only those that are
# missing, so a machine that already has them is left alone (and needs no network).
#
# Usage: bash scripts/setup.sh      (as root, or as a user with sudo)
# Exit status: 0 when every package is present afterwards, non-zero otherwise.
set -euo pipefail

packages=(
  # toolchain; the test command checks the formatting of the C++ sources with clang-format-14
  build-essential g++ cmake ninja-build ccache git pkg-config clang-format-14
  # libraries; Boost's Asio and Beast are header-only and come with the 1.81 headers package.
  # The unversioned libboost-dev would pull 1.74 in beside it, so it is deliberately absent.
  libboost1.81-dev libsqlite3-dev libssl-dev libexpected-dev
  # tests
  googletest libgtest-dev libgmock-dev
  # the Python module is built against Debian's interpreter on a fresh machine
  python3 python3-dev python3-venv
  # the README's commands, run by its examples' test, call the API with curl and read it with jq
  curl jq
  # the end-to-end tests of the UI's live connection: a WebSocket client, and a real browser;
  # the browser tests of the UI drive that browser through its driver
  python3-websockets chromium chromium-driver python3-selenium
  # the fuzz target needs clang and its libFuzzer runtime
  clang-14 libclang-rt-14-dev
  # header-only; used by the benchmarks as a point of comparison
  rapidjson-dev
  # provides the bundle of public root certificates built into the engine at configure time (the
  # default WEM_CA_BUNDLE); TLS to snapshot sources trusts that set, not the running machine's store
  ca-certificates
)

# The UI is built with Node.js and npm (scripts/build-ui.sh). A Node.js from another repository
# may already be installed, whose package bundles npm and conflicts with Debian's npm: any
# node of a supported major version with an npm beside it will do, so Debian's are installed only
# when that is missing.
readonly min_node_major=18
node_major() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  echo "${version%%.*}"
}
major=$(node_major || echo 0)
if ! command -v npm >/dev/null || [ "$major" -lt "$min_node_major" ]; then
  packages+=(nodejs npm)
fi

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "setup: not a Debian system; install the equivalents of these yourself: ${packages[*]}"
  exit 0
fi

# The browser tests reach the browser's driver, and the driver its browser, at "localhost". Every
# installed Debian names it in /etc/hosts; a bare root file system (a container or chroot made with
# debootstrap) has no /etc/hosts, and then the name does not resolve. Written only in that case.
ensure_localhost() {
  getent hosts localhost >/dev/null && return
  echo "setup: localhost does not resolve; adding it to /etc/hosts"
  local entries=$'127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'
  if [ "$(id -u)" -eq 0 ]; then
    printf '%s' "$entries" >>/etc/hosts
  else
    printf '%s' "$entries" | sudo -n tee -a /etc/hosts >/dev/null ||
      echo "setup: could not write /etc/hosts; the browser tests need localhost to resolve" >&2
  fi
}
ensure_localhost

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    # Only "installed" counts: a removed package leaves a "config-files" record behind.
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
      echo "$p"
    fi
  done
}

mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo -n)
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another package manager run rather than failing at once on its lock.
apt_options=(-y -q -o DPkg::Lock::Timeout=300)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update </dev/null
# Recommends are left out: they add several hundred megabytes (LLVM's development files among them)
# that nothing here uses.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get "${apt_options[@]}" install --no-install-recommends "${missing[@]}" </dev/null

mapfile -t still_missing < <(missing_packages)
if [ ${#still_missing[@]} -ne 0 ]; then
  echo "setup: still missing after installing: ${still_missing[*]}" >&2
  exit 1
fi
echo "setup: done"
