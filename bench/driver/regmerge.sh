#!/usr/bin/env bash
# Merged registry listings (a key with three copies of 1000 values, through the hooks) against
# listing one copy plainly through the stand-in registry, under Wine. Prints microseconds per
# listing and the ratio.   bench/driver/regmerge.sh [BUILD-TREE]  (default build/x86_64)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target regmerge_bench >/dev/null
"$TREE/wine-run.sh" "$TREE/testbin/regmerge_bench.exe" | tr -d '\r'
