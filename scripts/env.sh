# Sourced by the other scripts: where the project and its build directory are.
# Environment:
#   WEM_SANITIZE=1     build with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   WEM_BUILD_DIR=DIR  build in DIR instead (relative to the project root, or absolute)
#   WEM_BUILD_TYPE=T   CMake build type (default RelWithDebInfo)
#   WEM_WERROR=1       fail the build on any compiler warning (scripts/test.sh sets it)
wem_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

wem_sanitize=OFF
wem_build_dir=build
if [ "${WEM_SANITIZE:-0}" != 0 ]; then
  wem_sanitize=ON
  wem_build_dir=build-asan
fi
wem_build_dir=${WEM_BUILD_DIR:-$wem_build_dir}
case $wem_build_dir in
  /*) ;;
  *) wem_build_dir=$wem_root/$wem_build_dir ;;
esac

wem_werror=OFF
if [ "${WEM_WERROR:-0}" != 0 ]; then
  wem_werror=ON
fi
