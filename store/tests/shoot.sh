#!/usr/bin/env bash
# Saves the store's screenshots as PNGs: store/tests/shoot.sh BUILD-TREE OUTDIR
#   BUILD-TREE  an x86_64 build tree (e.g. build-me/x86_64) where store_tests.exe is built
# Uses $DISPLAY when set, else starts a private Xvfb.
set -euo pipefail
tree="$(cd "${1:?usage: shoot.sh BUILD-TREE OUTDIR}" && pwd)"
out="$(mkdir -p "${2:?usage: shoot.sh BUILD-TREE OUTDIR}" && cd "$2" && pwd)"
source "$(dirname "$0")/../../tools/setup-common.sh"
trap wl_cleanup EXIT
wl_ensure_display
# The prefix's server runs on this display while the script does and is stopped with it:
# one left behind would keep its desktop on a display that is gone.
wl_prepare_prefix "$tree"
tmp="$(mktemp -d)"
WARELOOM_SHOT_DIR="Z:${tmp//\//\\}" timeout 300 "$tree/wine-run.sh" "$tree/testbin/store_tests.exe" \
  --gtest_filter="StoreShots.${SHOT_FILTER:-*}"
for f in "$tmp"/*.bmp; do convert "$f" "$out/$(basename "${f%.bmp}").png"; done
rm -rf "$tmp"
ls "$out"
