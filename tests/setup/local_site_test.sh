#!/usr/bin/env bash
# The servers run.sh starts beside its laid-out program (tests/servers/local_site.py): every
# server address the program folder's configuration files name is on 127.0.0.1, each of
# those servers answers there, and they are gone after the stop.
#   local_site_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
# Where the machine allows it (root), in a network namespace that has only loopback: what
# the program needs is then shown to be on this machine.
if [ -z "${WL_LOOPBACK_ONLY:-}" ] && unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && WL_LOOPBACK_ONLY=1 exec bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/check.sh"
src="${1:?usage: local_site_test.sh SOURCE_DIR BUILD_DIR}"
build="${2:?usage: local_site_test.sh SOURCE_DIR BUILD_DIR}"
site="$src/tests/servers/local_site.py"
pxbf="$build/host-tools/tools/pxbf/pxbf"
tmp="$(mktemp -d)"
trap 'python3 "$site" stop --state "$tmp/state" >/dev/null 2>&1; rm -rf "$tmp"' EXIT

case_the_laid_out_program_talks_only_to_this_machine() {
  [ -n "${WL_LOOPBACK_ONLY:-}" ] && echo "(in a network namespace with loopback only)"
  cp -r "$build/dist" "$tmp/program"
  # As built, the program names placeholder hosts: the check must see them.
  python3 "$site" check --install "$tmp/program" --pxbf "$pxbf" >"$tmp/before.txt"
  check_eq "check of the program as built" 1 "$?"
  check_grep "a placeholder host is reported" '^BAD .*\.invalid' "$tmp/before.txt"

  python3 "$site" start --install "$tmp/program" --state "$tmp/state" --pxbf "$pxbf" >/dev/null
  check_eq "start" 0 "$?"
  python3 "$site" check --install "$tmp/program" --pxbf "$pxbf" >"$tmp/after.txt"
  check_eq "check after start" 0 "$?"
  check_no_grep "every address is local" '^BAD' "$tmp/after.txt"
  check_grep "the push endpoint is set" '^ok .*gryd_secrets.ini *push' "$tmp/after.txt"
  check_grep "the update server is set" '^ok .*zelupdate.kid *server0' "$tmp/after.txt"
  # The secrets the web API server checks signatures with are the program's own.
  check_grep "the secrets file keeps its consumer secret" '^ConsumerSecret=' "$tmp/program/gryd_secrets.ini"

  # Every server address answers with HTTP (any status; the carrier gateway and the UDP
  # statistics host name no port and no server), and the update site holds the index.
  local address code
  for address in $(awk '$4 ~ /127\.0\.0\.1:[0-9]/ { print $4 }' "$tmp/after.txt" | sort -u); do
    case "$address" in http://*) ;; *) address="http://$address/" ;; esac
    code="$(curl -s -o /dev/null -m 10 -w '%{http_code}' "$address")"
    [ "$code" != 000 ] || check_eq "an answer from $address" "an HTTP status" "$code"
  done
  address="$(awk '$3 == "server0" { print $4 }' "$tmp/after.txt")"
  check_eq "the update site's index" 200 "$(curl -s -o /dev/null -m 10 -w '%{http_code}' "${address}wareloom.dat")"

  # A virtual item installs through the real gryd.dll with this configuration.
  if [ -f "$build/testbin/catalogue_gryd_tests.exe" ]; then
    WARELOOM_LOCAL_SITE="Z:${tmp//\//\\}\\program" "$build/wine-run.sh" "$build/testbin/catalogue_gryd_tests.exe" \
      --gtest_filter=GameServiceThroughGryd.InstallsAndDeletesAVirtualItem >"$tmp/install.txt" 2>&1
    check_eq "the install of a virtual item" 0 "$?"
    check_grep "the install ran" '^\[  PASSED  \] 1 test' "$tmp/install.txt"
  fi

  python3 "$site" stop --state "$tmp/state"
  for address in $(awk '$4 ~ /127\.0\.0\.1:[0-9]/ { print $4 }' "$tmp/after.txt" | sort -u); do
    case "$address" in http://*) ;; *) address="http://$address/" ;; esac
    check_eq "no server at $address after the stop" 000 "$(curl -s -o /dev/null -m 5 -w '%{http_code}' "$address")"
  done
}

run_cases
