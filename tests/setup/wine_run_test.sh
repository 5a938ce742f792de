#!/usr/bin/env bash
# The Wine runner's prefix preparation against stand-ins for wine64 and wineserver that fail
# where a case asks: every failure names its step, its exit code and the end of its log.
#   wine_run_test.sh BUILD_TREE/wine-run.sh
set -uo pipefail
source "$(dirname "$0")/check.sh"
runner="${1:?usage: wine_run_test.sh WINE-RUN.SH}"

# The stand-ins journal their calls; FAKE_FAIL="WORDS N CODE" makes the first N calls whose
# arguments start with WORDS print "boom" and exit with CODE.
make_fakes() {
  mkdir -p "$tmp/bin"
  cat >"$tmp/bin/wine" <<'EOF'
#!/usr/bin/env bash
echo "wine $*" >>"$FAKE_JOURNAL"
read -r words count code <<<"${FAKE_FAIL:-}"
if [ -n "${words:-}" ] && [[ "$*" == "${words//+/ }"* ]]; then
  n=$(grep -c "^wine ${words//+/ }" "$FAKE_JOURNAL")
  if [ "$n" -le "$count" ]; then echo "boom $n"; exit "$code"; fi
fi
# As Wine does: the user folders link to the host's home folder.
if [ "$*" = "wineboot -i" ]; then
  home="$WINEPREFIX/drive_c/users/$(id -un)"
  mkdir -p "$WINEPREFIX/drive_c/windows/temp" "$home" "$FAKE_HOME"
  for d in Desktop Documents Downloads Music Pictures Videos; do ln -sfn "$FAKE_HOME" "$home/$d"; done
fi
EOF
  cat >"$tmp/bin/wineserver" <<'EOF'
#!/bin/sh
echo "wineserver $*" >>"$FAKE_JOURNAL"
EOF
  chmod +x "$tmp/bin/wine" "$tmp/bin/wineserver"
}

# prepare NAME: runs the preparation in a new prefix; its stderr lands in NAME.err.
prepare() {
  export WARELOOM_WINEPREFIX="$tmp/$1/wineprefix" FAKE_JOURNAL="$tmp/$1.journal" FAKE_HOME="$tmp/home"
  mkdir -p "$tmp/$1"
  : >"$FAKE_JOURNAL"
  WARELOOM_WINE="$tmp/bin/wine" WARELOOM_WINESERVER="$tmp/bin/wineserver" \
    "$runner" --prepare-only 2>"$tmp/$1.err"
}

case_a_failed_step_is_named_with_its_code_and_log() {
  FAKE_FAIL="reg+import 3 5" prepare import
  check_eq "exit code" 1 $?
  check_grep "step and code" 'step "write the font and window settings (reg import)" ended with exit code 5' "$tmp/import.err"
  check_grep "the log's tail" "boom 3" "$tmp/import.err"
  check_grep "the log lies beside the prefix" "last lines of $tmp/import/wineprefix.prepare.log" "$tmp/import.err"
  check_eq "tries" 3 "$(grep -c '^wine reg import' "$tmp/import.journal")"
  check_eq "no ready marker" "" "$(ls -A "$tmp/import/wineprefix" | grep wareloom-ready)"
}

case_b_racy_start_is_tried_again() {
  FAKE_FAIL="wineboot+-i 1 1" prepare boot
  check_eq "tries of wineboot -i" 2 "$(grep -c '^wine wineboot -i' "$tmp/boot.journal")"
  # The stand-in's server saves no registry: the check of the settings must notice.
  check_grep "the check is named" 'step "check the settings and folders" ended with exit code 1' "$tmp/boot.err"
  check_grep "what it missed" "the server saved no system.reg" "$tmp/boot.err"
}

case_c_each_setting_is_read_back() {
  mkdir -p "$tmp/values/wineprefix"
  printf 'WINE REGISTRY Version 2\n[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\FontSubstitutes] 1\n"MS UI Gothic"="IPAGothic"\n' \
    >"$tmp/values/wineprefix/system.reg"
  printf 'WINE REGISTRY Version 2\n[Software\\\\Wine\\\\X11 Driver] 1\n"Managed"="N"\n' >"$tmp/values/wineprefix/user.reg"
  prepare values
  check_grep "a wrong value" '"MS UI Gothic" is "IPAGothic", not "IPAPGothic"' "$tmp/values.err"
  check_grep "a missing value" 'FontLink\\SystemLink\] "Tahoma" is missing, not str(7):"ipag.ttf,IPAGothic\\0wqy-microhei.ttc,WenQuanYi Micro Hei\\0"' "$tmp/values.err"
  check_no_grep "a right value" '"Managed"' "$tmp/values.err"
  check_no_grep "user folders are checked and right" "is not a folder of the prefix" "$tmp/values.err"
  local home="$tmp/values/wineprefix/drive_c/users/$(id -un)" d
  for d in Desktop Documents Downloads Music Pictures Videos; do
    if [ -L "$home/$d" ] || [ ! -d "$home/$d" ]; then check_eq "$d is a folder of the prefix" folder link; fi
  done
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
make_fakes
run_cases
