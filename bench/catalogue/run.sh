#!/usr/bin/env bash
# Catalogue load benchmark: generated catalogues of 5,000 and 50,000 items, first load and
# unchanged reload through the engine (under Wine), against the sqlite3 command-line tool
# importing the same rows in one transaction. Prints the ratios.
#   bench/catalogue/run.sh [BUILD-TREE]        (default build/x86_64; built if needed)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
cmake --build "$TREE" --target catalogue_bench host_tools >/dev/null
PXBF="$TREE/host-tools/tools/pxbf/pxbf"
BENCH="$TREE/testbin/catalogue_bench.exe"
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: run third_party/install-packages.sh" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

printf '%-8s %12s %12s %12s %10s %10s %12s\n' items engine_first engine_reload sqlite3_cli first/cli reload/cli first_us/row
for n in 5000 50000; do
  prog="$WORK/p$n"
  mkdir -p "$prog/data" "$prog/log"
  python3 "$ROOT/tools/catalogue/build_catalogue.py" --pxbf "$PXBF" --out "$prog/data" --items "$n"
  python3 "$ROOT/bench/catalogue/rows_sql.py" "$ROOT/tools/catalogue/sources" "$n" > "$WORK/rows$n.sql"
  out="$("$TREE/wine-run.sh" "$BENCH" "Z:${prog//\//\\}" | tr -d '\r')"
  first="$(sed -E 's/.*first_ms=([0-9.]+).*/\1/' <<<"$out")"
  reload="$(sed -E 's/.*reload_ms=([0-9.]+).*/\1/' <<<"$out")"
  rm -f "$WORK/peer.db"
  t0="$(date +%s.%N)"
  sqlite3 "$WORK/peer.db" < "$WORK/rows$n.sql"
  t1="$(date +%s.%N)"
  cli="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
  awk -v n="$n" -v f="$first" -v r="$reload" -v c="$cli" \
    'BEGIN { printf "%-8s %10.1fms %10.1fms %10.1fms %10.2f %10.2f %12.1f\n", n, f, r, c, f / c, r / c, f * 1000 / n }'
done
