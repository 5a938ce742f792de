#!/usr/bin/env bash
# Installs what is missing, builds both Windows targets (i686 is build-only: this machine
# cannot run 32-bit code) and the host tools, and runs every test. Non-zero on any failure.
source "$(dirname "$0")/tools/setup-common.sh"
trap wl_cleanup EXIT

wl_install_packages
wl_build_deps i686 x86_64
wl_build host
wl_build i686 -DWARELOOM_DEPS_DIR="$WL_DEPS_i686"
wl_build x86_64 -DWARELOOM_DEPS_DIR="$WL_DEPS_x86_64"

log "i686 program folder and installer plug-ins import only what Windows XP has"
for plugin in x86-ansi/CheckZavoSvcDLL.dll x86-ansi/plugwell.dll x86-unicode/installaide.dll x86-unicode/factsend.dll; do
  [ -f "build/i686/installer-plugins/$plugin" ] || { echo "build/i686/installer-plugins/$plugin is missing" >&2; exit 1; }
done
tools/check-xp-imports.sh build/i686/dist build/i686/installer-plugins

log "zeluac images: GUI subsystem, exactly five kernel32 imports, the administrator manifest"
python3 tools/check-zeluac-image.py build/i686/update/uac/zeluac.exe build/x86_64/update/uac/zeluac.exe

log "zavodrv.sys images: NT native, entry, checksum, reviewed imports, version resource"
tools/check-driver-image.sh build

log "host tests"
ctest --preset host -j "$(nproc)"

wl_ensure_display
wl_prepare_prefix build/x86_64

log "Windows tests under Wine ($WL_TEST_JOBS at a time)"
# A failed test is run once more, and one that fails twice fails the run; what was run again
# (Wine start failures the runner started again, tests that passed only on CTest's second run)
# is named at the end either way.
rm -f build/x86_64/wine-start-retries.log
rc=0
ctest --preset x86_64 -j "$WL_TEST_JOBS" --repeat until-pass:2 || rc=$?
python3 tools/failed-output.py --retried build/x86_64 >&2 || true
if [ "$rc" != 0 ]; then
  log "what the failed tests printed"
  python3 tools/failed-output.py build/x86_64 >&2 || true
  log "failed: Windows tests (see above)"
  exit 1
fi
log "all tests passed"
