#!/usr/bin/env bash
# bench/p2sp/download.sh [BUILD_DIR]: builds p2sp_host, swarmget.dll, the idle peer core
# stand-in and the plain libcurl download in an x86_64 build tree (default build/x86_64) and
# runs the download benchmark against curl, aria2c and that plain download under Wine
# (bench/p2sp/download.py; further arguments go to it: --size-mib, --repeat, --limited-mib,
# --limit-rate).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/x86_64}" && pwd)"
cmake --build "$build" --target p2sp_host swarmget peerweave_standin plain_download >/dev/null
exec python3 "$root/bench/p2sp/download.py" --build "$build" --source "$root" "${@:2}"
