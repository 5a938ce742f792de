#!/usr/bin/env bash
# Runs the restart steps in a Wine prefix of their own, across a simulated restart of the
# machine: "Before", then the server is killed (volatile keys go) and `wineboot -r` carries out
# the delayed moves and deletes, then "After".
#   restart_harness.sh BUILD_DIR STEPS_EXE
set -euo pipefail
build=$1
exe=$2
export WARELOOM_WINEPREFIX="$build/restart-wineprefix"
export WINEDEBUG=-all
# No windows here: keep this prefix off the display that the other suites share.
unset DISPLAY WAYLAND_DISPLAY
state="$build/restart-state"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
rm -rf "$state"
mkdir -p "$state"
export WARELOOM_RESTART_STATE="Z:${state//\//\\}"

finish() { WINEPREFIX="$WARELOOM_WINEPREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap finish EXIT

echo "== preparing $WARELOOM_WINEPREFIX"
"$build/wine-run.sh" --prepare-only
echo "== before the restart"
"$build/wine-run.sh" "$exe" --gtest_filter='Restart.Before'
echo "== restart: wineserver -k, wineboot -r"
WINEPREFIX="$WARELOOM_WINEPREFIX" "$WINESERVER" -k || true
WINEPREFIX="$WARELOOM_WINEPREFIX" "$WINESERVER" -w || true
WINEPREFIX="$WARELOOM_WINEPREFIX" "$WINE" wineboot -r </dev/null >/dev/null 2>&1
WINEPREFIX="$WARELOOM_WINEPREFIX" "$WINESERVER" -w || true
echo "== after the restart"
"$build/wine-run.sh" "$exe" --gtest_filter='Restart.After'
