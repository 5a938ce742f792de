#!/usr/bin/env bash
# bench/updater/run.sh [BUILD_DIR]: builds the update service's benchmark program and the
# fetch driver in an x86_64 build tree (default build/x86_64) and runs every benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target bench_updater zavoupd_fetch
exec python3 "$root/bench/updater/bench.py" --build "$build" --source "$root" "${@:2}"
