# Sourced by run.sh and test.sh: installs what is missing, builds the Dependencies and the
# build trees, and provides an X display (Xvfb) when there is none.
set -euo pipefail

WARELOOM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$WARELOOM_ROOT"

log() { printf '== %s\n' "$*" >&2; }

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

wl_cleanup() {
  if [ -n "${WL_XVFB_PID:-}" ]; then kill "$WL_XVFB_PID" 2>/dev/null || true; fi
}
