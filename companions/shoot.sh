#!/usr/bin/env bash
# Saves screenshots of the tray program and the flash player as PNGs:
#   companions/shoot.sh BUILD-TREE OUTDIR
#   BUILD-TREE  an x86_64 build tree (e.g. build-me/x86_64) with loomtray_tests.exe and
#               loomfplayer_tests.exe built
# Shows the tray icon in Wine's notification window and its open menu, and the player with
# the stand-in browser, with the Flash notice and maximised. Uses $DISPLAY when set, else a
# private Xvfb.
set -euo pipefail
tree="$(cd "${1:?usage: shoot.sh BUILD-TREE OUTDIR}" && pwd)"
out="$(mkdir -p "${2:?usage: shoot.sh BUILD-TREE OUTDIR}" && cd "$2" && pwd)"
source "$(dirname "$0")/../tools/setup-common.sh"
trap wl_cleanup EXIT
wl_ensure_display
# The prefix's server runs on this display while the script does and is stopped with it:
# one left behind would keep its desktop on a display that is gone.
wl_prepare_prefix "$tree"
tmp="$(mktemp -d)"
export WARELOOM_SHOT_DIR="Z:${tmp//\//\\}"
dll="Z:${tree//\//\\}\\standins\\browser_control\\browser_control.dll"
timeout 120 "$tree/wine-run.sh" "$tree/testbin/loomtray_tests.exe" \
  --gtest_filter='TrayProgram.StartsHidden*:TrayProgram.ExitChosen*' || true
"$tree/wine-run.sh" regsvr32 /s "$dll"
timeout 120 "$tree/wine-run.sh" "$tree/testbin/loomfplayer_tests.exe" --gtest_filter='PlayerWindow.*' || true
"$tree/wine-run.sh" regsvr32 /u /s "$dll"
for f in "$tmp"/*.bmp; do convert "$f" "$out/$(basename "${f%.bmp}").png"; done
rm -rf "$tmp"
ls "$out"
