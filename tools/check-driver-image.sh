#!/usr/bin/env bash
# Checks the built zavodrv.sys images (see check-driver-image.py): tools/check-driver-image.sh BUILD-ROOT
# with BUILD-ROOT holding i686/ and x86_64/ build trees (build/ for ./test.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="${1:-$here/../build}"
rules="$here/../sandbox/driver"
bad=0
for arch in i686 x86_64; do
  python3 "$here/check-driver-image.py" --allow "$rules/imports-allowed.txt" --looked-up "$rules/imports-looked-up.txt" \
    --nm "$arch-w64-mingw32-nm" "$root/$arch/driver/zavodrv.sys" || bad=1
done
exit $bad
