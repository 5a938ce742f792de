#!/usr/bin/env bash
# Installs the system interface definitions (unknwn.idl, oaidl.idl, ...) that widl needs
# and that Debian's mingw-w64 binary packages do not ship. They come from the mingw-w64
# source package of the installed headers' version, into a cache of their own:
#
#   ${WARELOOM_DEPS_CACHE:-~/.cache/wareloom-deps}/idl/<version>/include/idl/
#
# Usage: third_party/system-idl.sh
# The last stdout line is "idl=<folder>"; everything else goes to stderr. A cache hit
# needs no network.
set -euo pipefail
exec 3>&1 1>&2

PROG=system-idl.sh
die() { echo "$PROG: error: $*" >&2; exit 1; }

if [ -z "${WARELOOM_DEPS_CACHE:-}" ] && [ -z "${HOME:-}" ]; then
  die "neither WARELOOM_DEPS_CACHE nor HOME is set: no place for the cache"
fi
CACHE=${WARELOOM_DEPS_CACHE:-$HOME/.cache/wareloom-deps}
# The headers we compile against and the .idl files must be of one version.
VER=$(dpkg-query -W -f='${Version}' mingw-w64-common 2>/dev/null) ||
  die "mingw-w64-common is not installed (run third_party/install-packages.sh)"
OUT=$CACHE/idl/$VER
if [ -f "$OUT/include/idl/unknwn.idl" ] && [ -f "$OUT/.complete" ]; then
  echo "idl=$OUT/include/idl" >&3
  exit 0
fi

mkdir -p -- "$CACHE/idl"
exec 9> "$CACHE/idl/.lock"
flock 9
if [ -f "$OUT/.complete" ]; then echo "idl=$OUT/include/idl" >&3; exit 0; fi

tmp=$(mktemp -d "$CACHE/idl/.work.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
echo "$PROG: fetching mingw-w64 $VER source for its .idl files"
(cd -- "$tmp" && apt-get source --download-only --only-source -qq \
   -o APT::Sandbox::User=root "mingw-w64=$VER") ||
  die "apt-get source mingw-w64=$VER failed (deb-src enabled? run third_party/install-packages.sh)"
orig=$(compgen -G "$tmp/mingw-w64_*.orig.tar.*" | head -n 1) || true
[ -n "$orig" ] || die "no orig tarball of mingw-w64 $VER"
mkdir -p -- "$tmp/src"
tar -xf "$orig" -C "$tmp/src" --wildcards '*/mingw-w64-headers/include/*.idl'
src=$(compgen -G "$tmp/src/*/mingw-w64-headers/include" | head -n 1) || true
[ -n "$src" ] && [ -f "$src/unknwn.idl" ] || die "the mingw-w64 source holds no unknwn.idl"
rm -rf -- "$OUT"
mkdir -p -- "$OUT/include/idl"
cp -- "$src"/*.idl "$OUT/include/idl/"
touch -- "$OUT/.complete"
echo "idl=$OUT/include/idl" >&3
