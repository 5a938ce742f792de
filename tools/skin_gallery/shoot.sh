#!/usr/bin/env bash
# Saves the gallery's windows as PNGs: tools/skin_gallery/shoot.sh BUILD-TREE OUTDIR
#   BUILD-TREE  an x86_64 build tree (e.g. build-me/x86_64) where skin_gallery.exe is built
#   OUTDIR      where the PNGs go
# Uses $DISPLAY when set, else starts a private Xvfb.
set -euo pipefail
tree="$(cd "${1:?usage: shoot.sh BUILD-TREE OUTDIR}" && pwd)"
out="$(mkdir -p "${2:?usage: shoot.sh BUILD-TREE OUTDIR}" && cd "$2" && pwd)"
source "$(dirname "$0")/../setup-common.sh"
trap wl_cleanup EXIT
wl_ensure_display
# The prefix's server runs on this display while the script does and is stopped with it:
# one left behind would keep its desktop on a display that is gone.
wl_prepare_prefix "$tree"
tmp="$(mktemp -d)"
timeout 120 "$tree/wine-run.sh" "$tree/testbin/skin_gallery.exe" "Z:${tmp//\//\\}"
for f in "$tmp"/*.bmp; do convert "$f" "$out/$(basename "${f%.bmp}").png"; done
rm -rf "$tmp"
ls "$out"
