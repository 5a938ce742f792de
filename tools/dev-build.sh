#!/usr/bin/env bash
# A private build tree for one line of work, so that several can build and test at once:
#   tools/dev-build.sh NAME [--i686] [-- CTEST-ARGS...]
# builds x86_64 into build-NAME/x86_64 (and i686 into build-NAME/i686 with --i686), then
# runs CTest there under Xvfb with the given arguments (e.g. -R skin).
source "$(dirname "$0")/setup-common.sh"
trap wl_cleanup EXIT
name="${1:?usage: dev-build.sh NAME [--i686] [-- CTEST-ARGS...]}"; shift
i686=0
if [ "${1:-}" = "--i686" ]; then i686=1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi

tree="build-$name"
wl_build_deps x86_64
cmake -S . -B "$tree/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$WARELOOM_ROOT/cmake/toolchain-x86_64-w64-mingw32.cmake" \
  -DWARELOOM_DEPS_DIR="$WL_DEPS_x86_64" >/dev/null
cmake --build "$tree/x86_64"
if [ "$i686" = 1 ]; then
  wl_build_deps i686
  cmake -S . -B "$tree/i686" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$WARELOOM_ROOT/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DWARELOOM_DEPS_DIR="$WL_DEPS_i686" >/dev/null
  cmake --build "$tree/i686"
fi
wl_ensure_display
wl_prepare_prefix "$tree/x86_64"
rm -f "$tree/x86_64/wine-start-retries.log"
rc=0
(cd "$tree/x86_64" && ctest --output-on-failure -j "$WL_TEST_JOBS" "$@") || rc=$?
python3 tools/failed-output.py --retried "$tree/x86_64" >&2 || true
exit "$rc"
