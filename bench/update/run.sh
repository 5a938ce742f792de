#!/usr/bin/env bash
# bench/update/run.sh [BUILD_DIR]: builds the update family's checksum benchmark in an x86_64
# build tree (default build/x86_64) and runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target bench_zel_checksum
exec python3 "$root/bench/update/bench.py" --build "$build" "${@:2}"
