#!/usr/bin/env bash
# Game service core benchmarks: progress records polled by 8 threads while one thread
# reports flat out (against a bare critical-section-guarded 36-byte copy), and a log line
# through LogPrintf with the logger stand-in and without a logger (against zsl_write_log
# called directly). Prints ns per call and the ratios.
#   bench/gameservice/run.sh [BUILD-TREE]        (default build/x86_64; built if needed)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target gryd_bench >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }
"$TREE/wine-run.sh" "$TREE/testbin/gryd_bench.exe" "$(win "$WORK")" | tr -d '\r'
