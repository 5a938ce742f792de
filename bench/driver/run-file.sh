#!/usr/bin/env bash
# readRange over present blocks against plain reads, and a merged listing of three copies of
# 10,000 names against three plain listings, over the user-mode stand-in under Wine. Prints the
# times and ratios.   bench/driver/run-file.sh [BUILD-TREE]  (default build/x86_64)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target file_bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The three copies of 10,000 names, laid down natively.
for d in Games TA TB; do
  mkdir -p "$work/$d"
  (cd "$work/$d" && seq 0 9999 | sed 's/.*/file&.dat/' | xargs touch)
done
"$TREE/wine-run.sh" "$TREE/testbin/file_bench.exe" "Z:$(echo "$work" | tr / '\\')" | tr -d '\r'
