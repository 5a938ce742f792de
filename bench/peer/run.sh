#!/usr/bin/env bash
# bench/peer/run.sh [BUILD_DIR]: builds the peer core's benchmark program in an x86_64 build
# tree (default build/x86_64), installs iperf3 when missing, and runs both benchmarks.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
if ! command -v iperf3 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y iperf3 >/dev/null
fi
cmake --build "$build" --target bench_peer
exec python3 "$root/bench/peer/bench.py" --build "$build" --source "$root" "${@:2}"
