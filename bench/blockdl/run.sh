#!/usr/bin/env bash
# bench/blockdl/run.sh [BUILD_DIR]: builds the benchmark program in an x86_64 build tree
# (default build/x86_64) and runs the download benchmark against curl and aria2c;
# further arguments go to bench.py (--size-mib, --repeat, --limited-mib, --limit-rate, --ours EXE
# in place of this tree's program, --also EXE run beside it against the same peer runs).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target bench_blockdl plain_download
exec python3 "$root/bench/blockdl/bench.py" --build "$build" --source "$root" "${@:2}"
