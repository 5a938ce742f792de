#!/usr/bin/env bash
# tools/failed-output.py on the log of a real CTest run with CTest's second runs, as test.sh
# runs it: a test that passed only when run again is named as flaky, one that failed twice
# is not, and the runner's Wine start failures are counted and listed.
#   failed_output_test.sh SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/check.sh"
src="${1:?usage: failed_output_test.sh SOURCE_DIR}"

case_a_what_was_run_again_is_named() {
  local p="$tmp/project" b="$tmp/project/build"
  mkdir -p "$p"
  cat >"$p/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(retried NONE)
enable_testing()
# Fails on its first run only: the second run finds the mark the first one left.
add_test(NAME second_time_lucky COMMAND sh -c "[ -e mark ] || { touch mark; echo first run fails; exit 1; }")
add_test(NAME always_passes COMMAND true)
add_test(NAME always_fails COMMAND sh -c "echo broken; exit 1")
CMAKE
  cmake -S "$p" -B "$b" >/dev/null
  (cd "$b" && ctest --repeat until-pass:2 >/dev/null 2>&1)
  check_eq "CTest fails the run" 1 "$(($? != 0))"
  printf '2026-01-02T03:04:05Z\texit code 1 after 0.047 s, nothing printed\twine64 a_tests.exe --gtest_filter=A.B\n' \
    >"$b/wine-start-retries.log"
  python3 "$src/tools/failed-output.py" --retried "$b" >"$tmp/report"
  check_eq "the report" "== Wine start failures the runner started again: 1
   2026-01-02T03:04:05Z  exit code 1 after 0.047 s, nothing printed  wine64 a_tests.exe --gtest_filter=A.B
== flaky tests, passed only when CTest ran them again: 1
   FLAKY second_time_lucky" "$(cat "$tmp/report")"
  rm "$b/wine-start-retries.log"
  python3 "$src/tools/failed-output.py" --retried "$b" >"$tmp/report"
  check_grep "no record, none counted" "^== Wine start failures the runner started again: 0$" "$tmp/report"
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run_cases
