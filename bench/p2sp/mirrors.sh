#!/usr/bin/env bash
# bench/p2sp/mirrors.sh [BUILD_DIR] [ARGS...]: builds p2sp_host, swarmget.dll, the idle peer core
# stand-in and p2sp_hash_bench in an x86_64 build tree (default build/x86_64) and runs
# bench/p2sp/mirrors.py: the main URL plus one and two mirrors named by the scripted index
# server against aria2c with the same URIs, and part hashing against md5sum (--size-mib,
# --limit-rate, --connections, --hash-mib).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target p2sp_host swarmget peerweave_standin p2sp_hash_bench >/dev/null
exec python3 "$root/bench/p2sp/mirrors.py" --build "$build" --source "$root" "${@:2}"
