# Sourced by run.sh, test.sh and tools/dev-build.sh: installs what is missing, builds the
# Dependencies and the build trees, prepares Wine prefixes and provides an X display (Xvfb)
# when there is none. The sourcing script sets "trap wl_cleanup EXIT".
set -eEuo pipefail

WARELOOM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$WARELOOM_ROOT"

log() { printf '== %s (%d s)\n' "$*" "$SECONDS" >&2; }

# set -e alone ends a script without a word: name the command that ended it. A command in a
# subshell is reported by the subshell's own line in the script.
wl_report_error() {
  if [ "$BASH_SUBSHELL" = 0 ]; then
    printf '== failed (exit code %s): %s\n   at %s\n' "$1" "$2" "$3" >&2
  fi
}
trap 'wl_report_error $? "$BASH_COMMAND" "${BASH_SOURCE[0]}:$LINENO"' ERR

# ccache hits objects compiled in another clone (CI builds a fresh one in another folder) only
# when paths below the checkout are hashed relative to it and the working folder is not.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$WARELOOM_ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Windows tests mostly wait on Wine, so CTest runs more of them than there are cores.
WL_TEST_JOBS="${WARELOOM_TEST_JOBS:-$(($(nproc) * 4))}"
WL_WINESERVER="${WARELOOM_WINESERVER:-/usr/lib/wine/wineserver64}"

wl_install_packages() {
  log "checking Debian packages"
  ./third_party/install-packages.sh
}

# wl_build_deps ARCH... : sets WL_DEPS_<arch> to each prefix.
wl_build_deps() {
  local out line
  log "Dependencies for: $*"
  for arch in "$@"; do
    out="$(./third_party/build-deps.sh "$arch")"
    line="$(printf '%s\n' "$out" | grep -E "^${arch}-w64-mingw32=" | tail -n 1)"
    [ -n "$line" ] || { echo "build-deps.sh $arch printed no prefix" >&2; exit 1; }
    printf -v "WL_DEPS_${arch}" '%s' "${line#*=}"
  done
}

# wl_build PRESET [extra cmake args]
wl_build() {
  local preset="$1"; shift
  log "configure and build: $preset"
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset"
}

# Starts Xvfb when no display is set; stops it when the calling script exits.
wl_ensure_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return
  fi
  local n=90
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  Xvfb ":${n}" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  WL_XVFB_PID=$!
  export DISPLAY=":${n}"
  for _ in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.05
  done
  log "Xvfb on $DISPLAY"
}

# Stops the persistent wineserver of a prefix (and every Wine program in it). wineserver
# refuses a relative WINEPREFIX; exit code 1 without a word means no server was running.
wl_stop_wineserver() {
  local prefix out rc=0
  prefix="$(realpath -m -- "$1")"
  out="$(WINEPREFIX="$prefix" "$WL_WINESERVER" -k 2>&1)" || rc=$?
  if [ "$rc" != 0 ] && [ -n "$out" ]; then
    printf '== stopping the wineserver of %s failed (exit code %s): %s\n' "$prefix" "$rc" "$out" >&2
    return 1
  fi
}

# wl_prepare_prefix TREE: prepares the Wine prefix of a cross build tree (or the one that
# WARELOOM_WINEPREFIX names) and starts its server and Wine's background services; wl_cleanup
# stops them.
WL_PREFIXES=()
wl_prepare_prefix() {
  log "preparing the Wine prefix of $1"
  WL_PREFIXES+=("$(realpath -m -- "${WARELOOM_WINEPREFIX:-$1/wineprefix}")")
  "$1/wine-run.sh" --prepare-only
}

# The EXIT trap: stops what the script started. A server that cannot be stopped fails the run.
wl_cleanup() {
  local rc=$? prefix
  for prefix in "${WL_PREFIXES[@]}"; do
    wl_stop_wineserver "$prefix" || { [ "$rc" != 0 ] || rc=1; }
  done
  if [ -n "${WL_XVFB_PID:-}" ]; then kill "$WL_XVFB_PID" 2>/dev/null || true; fi
  exit "$rc"
}
