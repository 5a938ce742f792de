#!/usr/bin/env bash
# bench/peer/run.sh [BUILD_DIR] [--exchange-only]: builds the peer core's benchmark programs in
# an x86_64 build tree (default build/x86_64), installs iperf3 when missing, and runs the
# receive-path benchmark (bench.py) and the peer-to-peer exchange (exchange.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
if ! command -v iperf3 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y iperf3 >/dev/null
fi
cmake --build "$build" --target bench_peer peerweave peer_host tallycast_standin
if [ "${2:-}" != "--exchange-only" ]; then
  python3 "$root/bench/peer/bench.py" --build "$build" --source "$root"
fi
exec python3 "$root/bench/peer/exchange.py" --build "$build" --source "$root"
