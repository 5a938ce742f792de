#!/usr/bin/env bash
# Installs what is missing, builds the x86_64 program, lays it out in a Wine prefix of its own
# (build/x86_64/run-wineprefix: the tests' prefix must not see an installed program, its
# registry values or its registered engine) and starts it. Without a display it runs under Xvfb and saves a screenshot to
# build/x86_64/screenshot.png (RUN_EXIT_AFTER_SCREENSHOT=1 closes it after that).
source "$(dirname "$0")/tools/setup-common.sh"
trap wl_cleanup EXIT

wl_install_packages
wl_build_deps x86_64
wl_build x86_64 -DWARELOOM_DEPS_DIR="$WL_DEPS_x86_64"

headless=0
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then headless=1; fi
wl_ensure_display
prefix="$WARELOOM_ROOT/build/x86_64/run-wineprefix"
export WARELOOM_WINEPREFIX="$prefix"
wl_prepare_prefix build/x86_64

install_dir="$prefix/drive_c/Wareloom"
log "laying out the program in C:\\Wareloom"
rm -rf "$install_dir"
cp -r build/x86_64/dist "$install_dir"
# The peer core laid out is the real one: its idle stand-in serves only the tests that want
# one (it lives in standins/ and testbin/, never here).
if cmp -s "$install_dir/peerweave.dll" build/x86_64/standins/peerweave/peerweave.dll; then
  log "the program folder holds the peer core's stand-in instead of peerweave.dll"; exit 1
fi
# Until the game service ships, its stand-in serves the virtual items (never part of dist/).
if [ ! -f "$install_dir/gryd.dll" ] && [ -f build/x86_64/standins/gryd/gryd.dll ]; then
  log "laying the stand-in game service (gryd.dll) beside it"
  cp build/x86_64/standins/gryd/gryd.dll "$install_dir/"
fi
# The sandbox client library and its runtime setup are platform programs outside the
# product: while the machine has none, their stand-ins lie beside it (never part of dist/),
# so that gryd.dll loads and the store's virtual items answer. Neither needs a registry
# value: the client stand-in without a script is reachable.
for standin in standins/zavoclient.dll standins/zavo_setup.exe; do
  name="$(basename "$standin")"
  if [ ! -f "$install_dir/$name" ] && [ -f "build/x86_64/$standin" ]; then
    log "laying the stand-in $name beside it"
    cp "build/x86_64/$standin" "$install_dir/"
  fi
done
log "writing ProgramPath"
build/x86_64/wine-run.sh reg add 'HKLM\SOFTWARE\Meridax\Wareloom' /v ProgramPath /t REG_SZ /d 'C:\Wareloom' /f >/dev/null
if [ -f "$install_dir/shelvant.dll" ]; then
  log "registering the catalogue engine"
  build/x86_64/wine-run.sh regsvr32 /s 'C:\Wareloom\shelvant.dll'
fi

# The update program and the flash player are recorders until the real ones are built:
# each start is journalled to build/x86_64/companions.log.
for companion in zelrun loomfplayer; do
  if [ ! -f "$install_dir/$companion.exe" ] && [ -f "build/x86_64/standins/$companion.exe" ]; then
    cp "build/x86_64/standins/$companion.exe" "$install_dir/"
  fi
done
export WARELOOM_RECORDER_JOURNAL="Z:${WARELOOM_ROOT//\//\\}\\build\\x86_64\\companions.log"

# The servers of the game service and the update program, on 127.0.0.1: the program folder's
# gryd_secrets.ini, update.cfg, data_server_list.dat, zelupdate.kid and zellive.dat name them,
# so that nothing the laid-out programs look up or connect to leaves this machine. They and
# the setup server stop when this script ends (the store's exit ends it).
state="$WARELOOM_ROOT/build/x86_64/run-servers"
mkdir -p "$state"
stop_servers() {
  python3 tests/servers/local_site.py stop --state "$state" >/dev/null 2>&1 || true
  python3 tests/servers/serverctl.py stop setups --state "$state" >/dev/null 2>&1 || true
}
trap 'rc=$?; stop_servers; (exit $rc); wl_cleanup' EXIT
stop_servers
log "local servers: $(python3 tests/servers/local_site.py start --install "$install_dir" --state "$state" \
  --pxbf build/x86_64/host-tools/tools/pxbf/pxbf)"
python3 tests/servers/local_site.py check --install "$install_dir" --pxbf build/x86_64/host-tools/tools/pxbf/pxbf >/dev/null ||
  { log "a laid-out configuration file still names a server off this machine"; exit 1; }

# A setup server of the store's own: nginx on 127.0.0.1 serves the sample setup items
# (copies of the fake setup), the item icons and the flash files, and data\store.ini points
# the store there; setting.xml gets a cache folder. nginx stops when this script ends.
if [ -d build/x86_64/setups ] && command -v nginx >/dev/null; then
  python3 tests/servers/serverctl.py start setups --state "$state" --nginx --root build/x86_64/setups >/dev/null
  port="$(cat "$state/setups.port")"
  log "setup server: http://127.0.0.1:$port/ (build/x86_64/setups)"
  printf '[Servers]\r\nsetup=http://127.0.0.1:%s/\r\nflash=http://127.0.0.1:%s/flash/\r\nicon=http://127.0.0.1:%s/icon\r\n' \
    "$port" "$port" "$port" > "$install_dir/data/store.ini"
  pxbf=build/x86_64/host-tools/tools/pxbf/pxbf
  if [ -x "$pxbf" ]; then
    printf '\xff\xfe' > "$state/setting.xml"
    printf '<?xml version="1.0" encoding="UTF-16"?>\r\n<setting>\r\n<task default="5" user="">\r\n</task>\r\n<cache default="" user="C:\\WareloomCache">\r\n</cache>\r\n</setting>\r\n' |
      iconv -f UTF-8 -t UTF-16LE >> "$state/setting.xml"
    "$pxbf" pack "$state/setting.xml" "$install_dir/data/setting.xml"
  fi
fi

program="$(cat build/x86_64/dist/.program 2>/dev/null || echo wareloom.exe)"
log "starting $program"
(cd "$install_dir" && exec "$WARELOOM_ROOT/build/x86_64/wine-run.sh" "C:\\Wareloom\\$program") &
app=$!
if [ "$headless" = 1 ]; then
  # The catalogue page shows a moment after the window: wait for the window, then for it.
  for _ in $(seq 1 60); do
    xwininfo -root -tree 2>/dev/null | grep -q '"Wareloom"' && break
    sleep 0.5
  done
  sleep 3
  tools/screenshot.sh build/x86_64/screenshot.png
  log "screenshot: build/x86_64/screenshot.png"
  if [ "${RUN_EXIT_AFTER_SCREENSHOT:-0}" = 1 ]; then
    kill "$app" 2>/dev/null || true
    exit 0
  fi
fi
wait "$app"
