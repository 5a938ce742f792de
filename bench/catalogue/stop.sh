#!/usr/bin/env bash
# Stop latency of the game-service client: StopApp and UnInitialize to CBInstallResult over
# 100 installs served by the stand-in gryd.dll, against reference threads blocking on the
# same kind of event. Prints both, their ratio and the ratio to the 500 ms polling period.
#   bench/catalogue/stop.sh [BUILD-TREE]        (default build/x86_64; built if needed)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target stop_bench sample_catalogue >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/data"
cp "$TREE/dist/data/gamelib.dat" "$WORK/data/"
win() { printf 'Z:%s' "${1//\//\\}"; }
"$TREE/wine-run.sh" "$TREE/testbin/stop_bench.exe" "$(win "$TREE/standins/gryd")" "$(win "$WORK")" | tr -d '\r'
