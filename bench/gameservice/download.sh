#!/usr/bin/env bash
# The background download against curl: one 50 MB file from nginx on 127.0.0.1, fetched
# by DownloadWorker (under Wine, the product's libcurl.dll) and by `curl -o`, best of
# three rounds each in the same run. Prints both times and the ratio.
#   bench/gameservice/download.sh [BUILD-TREE]      (default build/x86_64; built if needed)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="${1:-$ROOT/build/x86_64}"
PY=/usr/bin/python3
cmake --build "$TREE" --target gryd_download_bench >/dev/null
WORK="$(mktemp -d)"
stop() { "$PY" "$ROOT/tests/servers/serverctl.py" stop bench_nginx --state "$WORK/state" >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap stop EXIT
mkdir -p "$WORK/www" "$WORK/state"
head -c $((50 * 1024 * 1024)) /dev/urandom > "$WORK/www/big.bin"
"$PY" "$ROOT/tests/servers/serverctl.py" start bench_nginx --state "$WORK/state" --nginx --root "$WORK/www" >/dev/null
URL="http://127.0.0.1:$(cat "$WORK/state/bench_nginx.port")/big.bin"
win() { printf 'Z:%s' "${1//\//\\}"; }

best_curl=""
for _ in 1 2 3; do
  t=$(curl -s -o "$WORK/curl.bin" -w '%{time_total}' "$URL")
  ms=$(awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }')
  if [ -z "$best_curl" ] || awk -v a="$ms" -v b="$best_curl" 'BEGIN { exit !(a < b) }'; then best_curl=$ms; fi
done
out=$("$TREE/wine-run.sh" "$TREE/testbin/gryd_download_bench.exe" "$URL" "$(win "$WORK/worker.bin")" 3 | tr -d '\r')
worker=$(echo "$out" | awk '/worker_ms/ { print $2 }')
cmp -s "$WORK/www/big.bin" "$WORK/worker.bin" || { echo "worker's file differs from the served one" >&2; exit 1; }
echo "50 MB from nginx on loopback, best of 3:"
echo "  DownloadWorker  ${worker} ms"
echo "  curl -o         ${best_curl} ms"
awk -v w="$worker" -v c="$best_curl" 'BEGIN { printf "  ratio worker/curl %.2f\n", w / c }'
