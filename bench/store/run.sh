#!/usr/bin/env bash
# The store's benchmarks (catalogue load and id lookups, catalogue page repaint, installed
# list repaint per mouse move), each against its peer in the same run; prints the ratios.
#   bench/store/run.sh [BUILD-TREE]        (default build/x86_64; built if needed)
# Uses $DISPLAY when set, else starts a private Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target store_bench >/dev/null
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=":$((90 + RANDOM % 100))"
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  sleep 1
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
"$TREE/wine-run.sh" "$TREE/testbin/store_bench.exe" | tr -d '\r'
