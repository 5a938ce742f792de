#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need,
# and enables deb-src so that third_party/build-deps.sh can fetch sources.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build make gcc g++ libc6-dev tcl dpkg-dev xz-utils python3 ccache git procps
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools mingw-w64-x86-64-dev mingw-w64-i686-dev
  libz-mingw-w64-dev
  wine64 xvfb xauth x11-utils imagemagick fonts-wine fonts-ipafont-gothic fonts-wqy-microhei fonts-dejavu-core
  nginx python3-pyftpdlib googletest 7zip curl aria2 sqlite3 python3-pil perl
  tinyproxy microsocks nsis python3-cryptography python3-oauthlib bsdiff time
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

need_update=0
# deb-src entries (deb822 or one-line style)
if ! grep -rqs -E '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  for f in /etc/apt/sources.list.d/debian.sources; do
    if [ -f "$f" ]; then
      $SUDO sed -i -E 's/^Types: deb$/Types: deb deb-src/' "$f"
      need_update=1
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    grep -E '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/wareloom-src.list >/dev/null
    need_update=1
  fi
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_update -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
