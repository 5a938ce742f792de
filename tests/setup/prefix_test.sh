#!/usr/bin/env bash
# The build tree's prepared Wine prefix, as the tests find it.
#   prefix_test.sh BUILD_TREE
set -uo pipefail
source "$(dirname "$0")/check.sh"
tree="${1:?usage: prefix_test.sh BUILD_TREE}"
prefix="$tree/wineprefix"

case_a_user_folders_are_inside_the_prefix() {
  local home d
  home="$prefix/drive_c/users/$(id -un)"
  for d in Desktop Documents Downloads Music Pictures Videos; do
    check_eq "$d" "$(realpath -m "$prefix")/drive_c/users/$(id -un)/$d" "$(realpath -m "$home/$d")"
    [ -d "$home/$d" ] || check_eq "$d is a folder" yes no
  done
}

case_b_japanese_faces_are_substituted() {
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' face got
  "$tree/wine-run.sh" reg query "$key" 2>&1 | tr -d '\r' >"$tmp/substitutes"
  # The UI face and "MS PGothic" are proportional, "MS Gothic" is fixed-pitch.
  for face in "MS UI Gothic=IPAPGothic" "MS PGothic=IPAPGothic" "MS Gothic=IPAGothic"; do
    got="$(awk -v name="${face%%=*}" -F '    ' '$2 == name && $3 == "REG_SZ" { print $4 }' "$tmp/substitutes")"
    check_eq "${face%%=*}" "${face#*=}" "$got"
  done
}

# Wine's desktop process keeps the output of the program that started it open: it must have
# been started before the tests, and stay. Its idle time-out is about a second; a desktop
# that ended meanwhile is started again by the next program that makes a window.
case_c_desktop_holds_no_output_of_a_test() {
  local out="$tmp/rundll32.out" pid env_prefix found=0
  sleep 3  # a desktop that nothing keeps would end meanwhile
  "$tree/wine-run.sh" rundll32.exe user32.dll,GetDesktopWindow >"$out" 2>&1
  check_eq "rundll32" 0 $?
  for pid in $(pgrep -f 'explorer\.exe /desktop'); do
    env_prefix="$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | sed -n 's/^WINEPREFIX=//p')"
    [ -n "$env_prefix" ] && [ "$(realpath -m "$env_prefix")" = "$(realpath -m "$prefix")" ] || continue
    found=1
    # On another display the desktop hands this display's programs window numbers of that
    # one (a full-screen window's cursor clip then ends the program with an X error).
    check_eq "the desktop's display" "${DISPLAY:-}" \
      "$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^DISPLAY=//p')"
    if [ "$(readlink "/proc/$pid/fd/2")" = "$out" ] || [ "$(readlink "/proc/$pid/fd/1")" = "$out" ]; then
      check_eq "the desktop's output" "detached" "the test's output"
    fi
  done
  check_eq "a desktop process for the prefix" 1 "$found"
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run_cases
