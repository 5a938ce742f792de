#!/usr/bin/env bash
# bench/p2sp/run.sh [BUILD_DIR]: builds the download core's table benchmark in an x86_64 build
# tree (default build/x86_64) and runs it under Wine: RangeSet::Add against a std::map
# interval set, and SelectRange on a 16 GiB file against a std::map of free runs. Prints the
# times, their ratios and the bytes per block of each.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target p2sp_bench >/dev/null
"$build/wine-run.sh" "$build/testbin/p2sp_bench.exe" | tr -d '\r'
