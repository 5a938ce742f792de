#!/usr/bin/env bash
# tools/setup-common.sh as test.sh, run.sh and dev-build.sh use it, each case in a small
# copy of the checkout ("clone") of its own.
#   setup_common_test.sh SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/check.sh"
src="${1:?usage: setup_common_test.sh SOURCE_DIR}"

# new_clone DIR: a checkout holding only the script under test.
new_clone() {
  mkdir -p "$1/tools"
  cp "$src/tools/setup-common.sh" "$1/tools/"
}

# run_in_clone DIR SCRIPT-BODY: runs a script of the clone that sources setup-common.sh;
# its stderr lands in DIR.err.
run_in_clone() {
  printf '#!/usr/bin/env bash\nsource "$(dirname "$0")/tools/setup-common.sh"\ntrap wl_cleanup EXIT\n%s\n' \
    "$2" >"$1/script.sh"
  bash "$1/script.sh" 2>"$1.err"
}

case_a_failing_command_is_named() {
  local c="$tmp/err"
  new_clone "$c"
  run_in_clone "$c" $'sh -c "echo nothing useful; exit 3" >/dev/null\necho not reached >&2'
  check_eq "exit code of the script" 3 $?
  check_grep "the command and its exit code" '== failed (exit code 3): sh -c "echo nothing useful; exit 3"' "$c.err"
  check_grep "where it stood" "script.sh:4" "$c.err"
  check_no_grep "nothing after the failure" "not reached" "$c.err"
}

case_b_wineserver_is_stopped_by_absolute_prefix() {
  local c="$tmp/stop" fake="$tmp/fake-wineserver"
  new_clone "$c"
  mkdir -p "$c/build/x86_64"
  printf '#!/bin/sh\nexit 0\n' >"$c/build/x86_64/wine-run.sh"
  chmod +x "$c/build/x86_64/wine-run.sh"
  # As wineserver does: a relative WINEPREFIX is an error, and no running server is a silent 1.
  cat >"$fake" <<'EOF'
#!/bin/sh
echo "$WINEPREFIX $*" >>"$FAKE_JOURNAL"
case "$WINEPREFIX" in /*) ;; *) echo "wineserver: invalid directory $WINEPREFIX in WINEPREFIX: not an absolute path" >&2; exit 1 ;; esac
[ -z "${FAKE_STOP_ERROR:-}" ] || { echo "$FAKE_STOP_ERROR" >&2; exit 1; }
exit "${FAKE_STOP_RC:-0}"
EOF
  chmod +x "$fake"
  export WARELOOM_WINESERVER="$fake" FAKE_JOURNAL="$tmp/journal"

  FAKE_STOP_RC=1 run_in_clone "$c" 'wl_prepare_prefix build/x86_64'
  check_eq "no server to stop is not an error" 0 $?
  check_grep "stopped with the absolute prefix" "^$c/build/x86_64/wineprefix -k\$" "$FAKE_JOURNAL"

  FAKE_STOP_ERROR="cannot stop" run_in_clone "$c" 'wl_prepare_prefix build/x86_64'
  check_eq "a failed stop fails the script" 1 $?
  check_grep "a failed stop is shown" "stopping the wineserver of $c/build/x86_64/wineprefix failed (exit code 1): cannot stop" "$c.err"

  FAKE_STOP_ERROR="cannot stop" run_in_clone "$c" $'wl_prepare_prefix build/x86_64\nexit 4'
  check_eq "the script's own failure is kept" 4 $?
  unset WARELOOM_WINESERVER FAKE_JOURNAL
}

# The screenshot scripts start the prefix's server on their display and stop it at their end:
# a server left behind keeps its desktop on a display the script may have closed.
case_d_screenshot_scripts_stop_the_server_they_started() {
  local script c tree
  export WARELOOM_WINESERVER="$tmp/shots-wineserver" FAKE_JOURNAL="$tmp/shots.journal"
  printf '#!/bin/sh\necho "wineserver $WINEPREFIX $*" >>"$FAKE_JOURNAL"\n' >"$WARELOOM_WINESERVER"
  chmod +x "$WARELOOM_WINESERVER"
  for script in store/tests/shoot.sh tools/skin_gallery/shoot.sh; do
    c="$tmp/shots-${script//\//-}"
    tree="$c/build/x86_64"
    new_clone "$c"
    mkdir -p "$c/$(dirname "$script")" "$tree"
    cp "$src/$script" "$c/$script"
    # The runner's stand-in: a program run leaves one picture where the shot folder is named.
    cat >"$tree/wine-run.sh" <<'EOF'
#!/bin/bash
echo "run $*" >>"$FAKE_JOURNAL"
[ "$1" = --prepare-only ] && exit 0
dir="${WARELOOM_SHOT_DIR:-${!#}}"
dir="${dir#Z:}"
convert -size 2x2 xc:red "BMP3:${dir//\\//}/shot.bmp"
EOF
    chmod +x "$tree/wine-run.sh"
    : >"$FAKE_JOURNAL"
    bash "$c/$script" "$tree" "$c/out" >"$c.out" 2>"$c.err"
    check_eq "$script exit code" 0 $?
    check_eq "$script picture" shot.png "$(ls "$c/out")"
    check_eq "$script: prepared, run, stopped" \
      "run --prepare-only|run $tree/testbin|wineserver $(realpath "$tree")/wineprefix -k" \
      "$(sed -E 's/(testbin)\/.*/\1/' "$FAKE_JOURNAL" | paste -sd '|')"
  done
  unset WARELOOM_WINESERVER FAKE_JOURNAL
}

# CI builds a fresh clone in another folder: its compiles must hit what this one stored.
case_c_ccache_hits_a_clone_in_another_folder() {
  local clone stats
  export CCACHE_DIR="$tmp/ccache"
  unset CCACHE_BASEDIR CCACHE_NOHASHDIR
  for clone in "$tmp/clone-one" "$tmp/clone-two"; do
    new_clone "$clone"
    mkdir -p "$clone/src" "$clone/build"
    printf '#include "hello.h"\nint hello(void) { return HELLO; }\n' >"$clone/src/hello.c"
    printf '#define HELLO 42\n' >"$clone/src/hello.h"
    # As Ninja runs it: absolute paths, from inside the build tree, with debug information.
    run_in_clone "$clone" "cd build && ccache gcc -g -I$clone/src -c $clone/src/hello.c -o hello.o"
    check_eq "compile in ${clone##*/}" 0 $?
  done
  stats="$(ccache --print-stats)"
  check_eq "hits for the second clone" 1 "$(awk '$1 == "direct_cache_hit" { print $2 }' <<<"$stats")"
  unset CCACHE_DIR
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run_cases
