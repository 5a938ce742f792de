#!/usr/bin/env bash
# Saves screenshots of a non-silent zelrun run as PNGs: the tray icon 201 in Wine's
# notification window with the zelupd.ini balloons while the run goes on and at its end.
#   companions/zelrun/shoot.sh BUILD-TREE OUTDIR     (BUILD-TREE e.g. build-me/x86_64)
# Runs a copy of the program folder with the tests' engine double in place of the engine, so
# that the run lasts long enough to be seen; uses $DISPLAY when set, else a private Xvfb.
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
cp -r "$tree/dist/." "$tmp/"
cp "$tree/companions/zelrun/tests/double/zellivx.dll" "$tmp/zellivx.dll"
printf 'check sleep:5000\nupdate update:3\n' > "$tmp/script.txt"
export WARELOOM_ZELDOUBLE_SCRIPT="Z:${tmp//\//\\}\\script.txt"
win="Z:${tmp//\//\\}\\zelrun.exe"
"$tree/wine-run.sh" "$win" &
run=$!
for i in $(seq 10 40); do
  sleep 0.4
  import -window root "$out/zelrun-$i.png" 2>/dev/null || true
done
wait "$run" || true
rm -rf "$tmp"
ls "$out"
