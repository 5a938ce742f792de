#!/usr/bin/env bash
# bench/p2sp/ftp.sh [BUILD_DIR]: builds p2sp_host, swarmget.dll and the idle peer core
# stand-in in an x86_64 build tree (default build/x86_64) and runs the FTP download benchmark
# against curl (bench/p2sp/ftp.py; further arguments go to it: --size-mib, --repeat).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target p2sp_host swarmget peerweave_standin >/dev/null
exec python3 "$root/bench/p2sp/ftp.py" --build "$build" --source "$root" "${@:2}"
