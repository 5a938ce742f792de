#!/usr/bin/env bash
# Clicks through the laid-out store with real X input, many times, to hunt faults that only
# show under a person's use: every category row, a search, the three tabs, in turn. The first
# start is in a fresh prefix, the others in the same (warm) one; Wine's exception trace
# (WINEDEBUG=+seh) of every start is kept.
#   store/tests/click_through.sh BUILD-TREE OUT-DIR [STARTS] [ROUNDS]
# Prints the clicks sent and whether the store outlived each start; exits non-zero when it
# did not. Needs xdotool.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
TREE="$(cd "${1:?usage: click_through.sh BUILD-TREE OUT-DIR [STARTS] [ROUNDS]}" && pwd)"
OUT="$(mkdir -p "${2:?}" && cd "$2" && pwd)"
STARTS="${3:-3}"
ROUNDS="${4:-20}"
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 1; }
source "$ROOT/tools/setup-common.sh"
trap wl_cleanup EXIT
wl_ensure_display

prefix="$OUT/prefix"
rm -rf "$prefix"
export WARELOOM_WINEPREFIX="$prefix"
wl_prepare_prefix "$TREE"
app_dir="$prefix/drive_c/Wareloom"
cp -r "$TREE/dist" "$app_dir"
for f in standins/zavoclient.dll standins/zavo_setup.exe standins/zelrun.exe standins/loomfplayer.exe; do
  name="$(basename "$f")"
  [ -f "$app_dir/$name" ] || [ ! -f "$TREE/$f" ] || cp "$TREE/$f" "$app_dir/"
done
[ -f "$app_dir/gryd.dll" ] || [ ! -f "$TREE/standins/gryd/gryd.dll" ] || cp "$TREE/standins/gryd/gryd.dll" "$app_dir/"
"$TREE/wine-run.sh" reg add 'HKLM\SOFTWARE\Meridax\Wareloom' /v ProgramPath /t REG_SZ /d 'C:\Wareloom' /f >/dev/null
"$TREE/wine-run.sh" regsvr32 /s 'C:\Wareloom\shelvant.dll'
export WARELOOM_RECORDER_JOURNAL="Z:${OUT//\//\\}\\companions.log"

# Points of the main window (offsets of its 800 x 568 layout): the category rows that show
# without scrolling, the search box, the three tabs (my programs, catalogue, updates).
category_x=57; category_top=169; category_step=31; categories=12
search_x=596; search_y=120
tabs=("571 60" "723 60" "571 60" "648 60")

clicks=0
click() {  # x y within the window
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  clicks=$((clicks + 1))
  sleep 0.15
}
alive() { kill -0 "$app" 2>/dev/null && xdotool search --name '^Wareloom$' >/dev/null 2>&1; }

failed=0
for start in $(seq 1 "$STARTS"); do
  (cd "$app_dir" && WINEDEBUG=+seh exec "$TREE/wine-run.sh" 'C:\Wareloom\wareloom.exe') 2>"$OUT/seh-$start.log" &
  app=$!
  wid=""
  for _ in $(seq 1 120); do
    wid="$(xdotool search --name '^Wareloom$' 2>/dev/null | head -1)" && [ -n "$wid" ] && break
    sleep 0.5
  done
  [ -n "$wid" ] || { echo "start $start: no window"; failed=1; break; }
  sleep 3
  for round in $(seq 1 "$ROUNDS"); do
    for t in "${tabs[@]}"; do
      # shellcheck disable=SC2086
      click $t
    done
    for row in $(seq 0 $((categories - 1))); do
      click "$category_x" $((category_top + row * category_step))
      alive || break
    done
    click "$search_x" "$search_y"
    xdotool type --delay 20 "game"; xdotool key Return; clicks=$((clicks + 1))
    sleep 0.3
    if ! alive; then
      echo "start $start: the store was gone in round $round after $clicks clicks"
      failed=1
      break
    fi
  done
  tools_shot="$OUT/start-$start.png"
  "$ROOT/tools/screenshot.sh" "$tools_shot" >/dev/null 2>&1 || true
  # The store is this script's own child: it ends it by its process id.
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  for _ in $(seq 1 40); do xdotool search --name '^Wareloom$' >/dev/null 2>&1 || break; sleep 0.25; done
  echo "start $start ($([ "$start" = 1 ] && echo fresh || echo warm)): $clicks clicks so far, $(grep -c -i 'exception' "$OUT/seh-$start.log" || true) exception lines"
done
echo "clicks: $clicks"
exit "$failed"
