#!/usr/bin/env bash
# The Wine runner against stand-ins for wine64 and wineserver: the prefix preparation, where
# every failure names its step, its exit code and the end of its log, and the starts of a
# program, where only Wine's own start failure is started once more.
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
# A program run: FAKE_PLAN's word for this start says how it ends (see case_d).
if [ "${1:-}" = prog ]; then
  read -r -a plan <<<"$FAKE_PLAN"
  n=$(grep -c '^wine prog' "$FAKE_JOURNAL")
  case "${plan[n - 1]}" in
    silent*) exit "${plan[n - 1]#silent}" ;;
    print*) echo ran; exit "${plan[n - 1]#print}" ;;
    stderr*) echo "it broke" >&2; exit "${plan[n - 1]#stderr}" ;;
    slow*) sleep 5.2; exit "${plan[n - 1]#slow}" ;;
    cat) cat; exit 0 ;;
    term) kill -TERM $$ ;;
  esac
fi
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
# As a second persistent server does when one runs.
[ "$*" = -p ] && [ -n "${FAKE_SERVER_UP:-}" ] && exit 1
exit 0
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

# run NAME PLAN [ARGS...]: a program run through the runner in a prepared prefix whose
# server runs; stdout (a pipe) lands in $tmp/NAME.out, stderr in NAME.err, the exit code in
# NAME.rc, Wine start failures started again in NAME.retries.
run() {
  local name=$1 plan=$2 out
  shift 2
  export WARELOOM_WINEPREFIX="$tmp/run/wineprefix" FAKE_JOURNAL="$tmp/$name.journal"
  mkdir -p "$WARELOOM_WINEPREFIX"
  touch "$WARELOOM_WINEPREFIX/$(sed -n 's/^READY="\$WINEPREFIX\/\(.*\)"$/\1/p' "$runner")"
  : >"$FAKE_JOURNAL"
  out=$(FAKE_PLAN="$plan" FAKE_SERVER_UP=1 WARELOOM_WINE_RETRIES="$tmp/$name.retries" WARELOOM_WINE="$tmp/bin/wine" \
    WARELOOM_WINESERVER="$tmp/bin/wineserver" "$runner" prog "$@" 2>"$tmp/$name.err")
  echo $? >"$tmp/$name.rc"
  printf '%s' "$out" >"$tmp/$name.out"
}

# Only an end with exit code 1 within 5 s having printed nothing is Wine's start
# failure: started once more, and recorded; a second one fails.
case_d_only_a_silent_quick_exit_code_1_is_started_once_more() {
  local row name plan rc starts records out
  for row in "again|silent1 print0|0|2|1|ran" "twice|silent1 silent1|1|2|1|" "printed|print1|1|1|0|ran" \
    "stderr|stderr1|1|1|0|" "code2|silent2|2|1|0|" "slow|slow1|1|1|0|" "passed|print0|0|1|0|ran"; do
    IFS='|' read -r name plan rc starts records out <<<"$row"
    run "$name" "$plan" a "b c"
    check_eq "$name: exit code" "$rc" "$(cat "$tmp/$name.rc")"
    check_eq "$name: starts" "$starts" "$(grep -c '^wine prog a b c$' "$tmp/$name.journal")"
    check_eq "$name: records" "$records" "$(cat "$tmp/$name.retries" 2>/dev/null | wc -l)"
    check_eq "$name: stdout" "$out" "$(cat "$tmp/$name.out")"
  done
  check_grep "the record names the code, the time and the command" \
    $'^[0-9T:-]*Z\texit code 1 after 0\.[0-9]* s, nothing printed\t'"$tmp/bin/wine prog a b c\$" "$tmp/again.retries"
  check_grep "the retry is told" "wine64 ended with exit code 1 after 0\.[0-9]* s having printed nothing" "$tmp/again.err"
  check_eq "the program's stderr passes" "it broke" "$(cat "$tmp/stderr.err")"
  check_eq "no runner text without a retry" "" "$(cat "$tmp/code2.err")"
}

case_e_stdin_and_a_signal_end_pass_through() {
  run cat cat <<<"typed in"
  check_eq "stdin reaches the program" "typed in" "$(cat "$tmp/cat.out")"
  run term term
  check_eq "ended by the program's signal" 143 "$(cat "$tmp/term.rc")"
  check_eq "no retry" 1 "$(grep -c '^wine prog' "$tmp/term.journal")"
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
make_fakes
run_cases
