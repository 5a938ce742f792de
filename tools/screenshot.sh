#!/usr/bin/env bash
# Saves the whole X screen ($DISPLAY, e.g. Xvfb) as a PNG: tools/screenshot.sh out.png
set -euo pipefail
out="${1:?usage: screenshot.sh OUT.png}"
mkdir -p "$(dirname "$out")"
import -window root "$out"
