#!/usr/bin/env bash
# bench/p2sp/peers.sh [BUILD_DIR] [ARGS...]: builds p2sp_host, swarmget.dll, the real peer core
# and the tallycast stand-in in an x86_64 build tree (default build/x86_64) and runs the peer
# benchmark (bench/p2sp/peers.py; ARGS go to it: --size-mib, --connections).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target p2sp_host swarmget peerweave peerweave_standin tallycast_standin >/dev/null
exec python3 "$root/bench/p2sp/peers.py" --build "$build" --source "$root" "${@:2}"
