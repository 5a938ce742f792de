#!/usr/bin/env bash
# The store's benchmarks (catalogue load and id lookups, catalogue page repaint, installed
# list repaint per mouse move), each against its peer in the same run; prints the ratios.
#   bench/store/run.sh [BUILD-TREE]        (default build/x86_64; built if needed)
# Uses $DISPLAY when set, else starts a private Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="$(cd "${1:-$ROOT/build/x86_64}" && pwd)"
cmake --build "$TREE" --target store_bench >/dev/null
source "$ROOT/tools/setup-common.sh"
trap wl_cleanup EXIT
wl_ensure_display
"$TREE/wine-run.sh" "$TREE/testbin/store_bench.exe" | tr -d '\r'
