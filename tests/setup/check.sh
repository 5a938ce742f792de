# Checks for the set-up's shell tests. Sourced; run_cases runs every function case_* in
# order, each in a subshell, and exits non-zero when a check failed.
wl_failures=0

check_eq() {  # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s: expected "%s", got "%s"\n' "$1" "$2" "$3"
    wl_failures=$((wl_failures + 1))
  fi
}

check_grep() {  # WHAT REGEX FILE
  if ! grep -q -- "$2" "$3"; then
    printf 'FAIL: %s: no line matches "%s" in %s:\n' "$1" "$2" "$3"
    sed 's/^/    /' "$3"
    wl_failures=$((wl_failures + 1))
  fi
}

check_no_grep() {  # WHAT REGEX FILE
  if grep -q -- "$2" "$3"; then
    printf 'FAIL: %s: a line matches "%s" in %s:\n' "$1" "$2" "$3"
    sed 's/^/    /' "$3"
    wl_failures=$((wl_failures + 1))
  fi
}

run_cases() {
  local c failed=0
  for c in $(declare -F | awk '$3 ~ /^case_/ { print $3 }'); do
    if ( wl_failures=0; "$c"; exit $((wl_failures > 0)) ); then
      echo "ok   $c"
    else
      echo "FAIL $c"
      failed=1
    fi
  done
  exit "$failed"
}
