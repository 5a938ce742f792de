#!/usr/bin/env bash
# KMap lookups (1k to 64k keys, AVL and list flavours) against std::map in the same run, under
# Wine. Prints ns per lookup and the ratios.   bench/driver/run.sh [BUILD-TREE]  (default build/x86_64)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target kmap_bench >/dev/null
"$TREE/wine-run.sh" "$TREE/testbin/kmap_bench.exe" | tr -d '\r'
