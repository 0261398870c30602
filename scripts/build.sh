#!/usr/bin/env bash
# Configures and builds the project with CMake and Ninja. Installs nothing: run scripts/setup.sh first.
#
# Usage: bash scripts/build.sh [NINJA_TARGET...]      (no target: everything)
# The build directory and options follow the environment variables described in scripts/env.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

# CI builds in a fresh clone each time: with paths hashed relative to the root, the compiler cache
# in the user's default directory still hits across clones.
export CCACHE_BASEDIR=$wem_root
export CCACHE_NOHASHDIR=true

# --no-warn-unused-cli: the Python module is optional, and its interpreter setting unused until then.
cmake_args=(
  -S "$wem_root" -B "$wem_build_dir" -G Ninja --no-warn-unused-cli
  -DCMAKE_BUILD_TYPE="${WEM_BUILD_TYPE:-RelWithDebInfo}"
  -DWEM_SANITIZE="$wem_sanitize"
  -DWEM_WERROR="$wem_werror"
)
# The Python module is built for the interpreter the user runs, not whichever one CMake finds first.
if python=$(command -v python3); then
  cmake_args+=(-DPython3_EXECUTABLE="$python")
fi

cmake "${cmake_args[@]}"
ninja -C "$wem_build_dir" "$@"
