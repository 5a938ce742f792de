#!/usr/bin/env bash
# Fetches the Dependencies' Debian source packages and cross-builds them for
# i686-w64-mingw32 and x86_64-w64-mingw32 into a cache outside the checkout:
#
#   ${WARELOOM_DEPS_CACHE:-~/.cache/wareloom-deps}/<key>/<triplet>/
#       include/  lib/  bin/  wareloom-deps.cmake
#   ${WARELOOM_DEPS_CACHE:-~/.cache/wareloom-deps}/sources/<package>/<version>/
#
# <key> hashes this recipe (the files in third_party/), the source package
# versions and the cross toolchain's package versions, so a second run only
# resolves versions, finds the prefixes and prints them.
#
# Usage: third_party/build-deps.sh [i686|x86_64|all]      (default: all)
# The last stdout line for each requested target is "<triplet>=<prefix>";
# everything else goes to stderr.
set -euo pipefail

# Only the final answer goes to stdout (fd 3); everything else to stderr.
exec 3>&1 1>&2

PROG=build-deps.sh
HERE=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)

die() { echo "$PROG: error: $*" >&2; exit 1; }
say() { echo "$PROG: $*" >&2; }
usage() { echo "usage: $PROG [i686|x86_64|all]" >&2; exit 2; }

[ $# -le 1 ] || usage
case "${1:-all}" in
  i686 | i686-w64-mingw32) TRIPLETS=(i686-w64-mingw32) ;;
  x86_64 | x86_64-w64-mingw32) TRIPLETS=(x86_64-w64-mingw32) ;;
  all) TRIPLETS=(i686-w64-mingw32 x86_64-w64-mingw32) ;;
  *) usage ;;
esac

if [ -z "${WARELOOM_DEPS_CACHE:-}" ] && [ -z "${HOME:-}" ]; then
  die "neither WARELOOM_DEPS_CACHE nor HOME is set: no place for the cache"
fi
CACHE=${WARELOOM_DEPS_CACHE:-$HOME/.cache/wareloom-deps}
mkdir -p -- "$CACHE" || die "cannot create the cache folder $CACHE"
CACHE=$(cd -- "$CACHE" && pwd -P)
SOURCES=$CACHE/sources
case "$CACHE$HERE" in
  *[[:space:]]*) die "the cache ($CACHE) and checkout ($HERE) paths must not contain spaces (make cannot handle them)" ;;
esac

# Debian source packages. googletest is taken from /usr/src/googletest when
# the googletest package is installed (the same source, already unpacked).
# The LZMA decoder comes from 7zip's C/ folder, not from bookworm's "lzma"
# source: that is SDK 9.22, whose Types.h clashes with the 7zTypes.h of
# 7-Zip 26 that clients of 7zra.dll include, so one translation unit could
# not see both.
PACKAGES=(sqlite3 curl expat tinyxml 7zip googletest)

# Binary packages whose contents end up in the prefixes (zlib, the CRT,
# libstdc++ inside the DLLs) or fix the C++ ABI of the static libraries.
TOOLCHAIN_PACKAGES=(
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  mingw-w64-i686-dev mingw-w64-x86-64-dev libz-mingw-w64-dev
)

# Debian patches that must not be applied for our use. tinyxml's forces
# TIXML_USE_STL into tinyxml.h; the store's build uses TinyXML without STL.
declare -A DROP_PATCHES=([tinyxml]="enforce-use-stl.patch")

# System DLLs a dependency DLL may import (all present on Windows XP).
ALLOWED_IMPORTS=" kernel32.dll msvcrt.dll advapi32.dll user32.dll gdi32.dll ole32.dll
  oleaut32.dll shell32.dll ws2_32.dll crypt32.dll wldap32.dll secur32.dll "

# Functions of those DLLs that arrived with Vista or later: an import of any
# of them keeps a DLL from loading on XP. Not complete; the ones that mingw's
# runtime, libstdc++, winpthread, libcurl and 7-Zip are known to reach for.
# tools/check-xp-imports.sh checks our own modules against the same list.
XP_MISSING_IMPORTS=" $(tr '\n' ' ' < "$HERE/xp/vista-only-imports.txt") "

declare -A VER=()   # package -> version used
declare -A SRC=()   # package -> .dsc file, or an unpacked tree for googletest

# --- recipe and versions ----------------------------------------------------

# sha256 of every recipe file under third_party/ (not the package installer,
# the .idl installer with its own cache, notes or editor leftovers), with its path.
recipe_digest() {
  (cd -- "$HERE" && find . -type f ! -name install-packages.sh ! -name system-idl.sh ! -name '.*' \
     ! -name '*~' ! -name '*.md' ! -name '*.orig' ! -name '*.rej' -print0 |
     LC_ALL=C sort -z | xargs -0 sha256sum)
}

toolchain_versions() {
  dpkg-query -W -f='${Package}=${Version}\n' "${TOOLCHAIN_PACKAGES[@]}" 2>/dev/null | LC_ALL=C sort || true
}

# "package version" for every source version in apt's lists (no network).
APT_VERSIONS=""
load_apt_versions() {
  APT_VERSIONS=$(apt-cache showsrc --only-source "${PACKAGES[@]}" 2>/dev/null |
    awk '$1 == "Package:" { p = $2 } $1 == "Version:" { print p, $2 }') || true
}

# Versions of $1 to try, newest first: those apt knows, and those kept in
# the source store (superseded versions vanish from the mirror).
candidate_versions() {
  local pkg=$1 p v d
  local -a all=() sorted=()
  while read -r p v; do
    if [ "$p" = "$pkg" ]; then all+=("$v"); fi
  done <<< "$APT_VERSIONS"
  if [ -d "$SOURCES/$pkg" ]; then
    for d in "$SOURCES/$pkg"/*/; do
      [ -d "$d" ] || continue
      d=${d%/}; all+=("${d##*/}")
    done
  fi
  # insertion sort with dpkg's ordering, dropping duplicates
  for v in "${all[@]}"; do
    local -a next=()
    local placed=0 s
    for s in "${sorted[@]}"; do
      if [ $placed = 0 ]; then
        if [ "$v" = "$s" ]; then placed=1
        elif dpkg --compare-versions "$v" gt "$s"; then next+=("$v"); placed=1
        fi
      fi
      next+=("$s")
    done
    [ $placed = 1 ] || next+=("$v")
    sorted=("${next[@]}")
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

have_source() { compgen -G "$SOURCES/$1/$2/*.dsc" > /dev/null; }
unavailable() { [ -e "$SOURCES/$1/$2.unavailable" ]; }

# Downloads package $1 version $2 whole into the source store.
# Returns 0 when done, 2 when the mirror lacks a file (404: the version is
# marked and not tried again), 1 on any other failure (network, ...).
fetch_source() {
  local pkg=$1 ver=$2 tmp log
  mkdir -p -- "$SOURCES/$pkg"
  tmp=$SOURCES/$pkg/.fetch.$ver.$$
  log=$tmp.log
  rm -rf -- "$tmp"; mkdir -p -- "$tmp"
  say "downloading $pkg $ver"
  if (cd -- "$tmp" && apt-get source --download-only --only-source -qq \
        -o APT::Sandbox::User=root "$pkg=$ver") > "$log" 2>&1 &&
     compgen -G "$tmp/*.dsc" > /dev/null; then
    mv -T -- "$tmp" "$SOURCES/$pkg/$ver"
    rm -f -- "$log"
    return 0
  fi
  rm -rf -- "$tmp"
  if grep -qE '(^|[^0-9])404([^0-9]|$)' "$log"; then
    say "$pkg $ver does not download whole (404); an older version is used"
    sed 's/^/    /' "$log" | tail -n 3 >&2
    mv -f -- "$log" "$SOURCES/$pkg/$ver.unavailable"
    return 2
  fi
  say "downloading $pkg $ver failed:"
  sed 's/^/    /' "$log" | tail -n 5 >&2
  rm -f -- "$log"
  return 1
}

# Picks the version of $1 to use: the newest one that is kept or downloads
# whole. With $2 = offline, fails instead of downloading.
resolve_package() {
  local pkg=$1 mode=$2 v rc
  local -a versions
  if [ "$pkg" = googletest ] && [ -f /usr/src/googletest/googletest/src/gtest-all.cc ] &&
     v=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null) && [ -n "$v" ]; then
    echo "$v /usr/src/googletest"
    return 0
  fi
  mapfile -t versions < <(candidate_versions "$pkg")
  [ ${#versions[@]} -gt 0 ] ||
    { [ "$mode" = offline ] && return 1;
      die "apt knows no source package '$pkg' (deb-src and apt-get update: run third_party/install-packages.sh)"; }
  for v in "${versions[@]}"; do
    if have_source "$pkg" "$v"; then
      echo "$v $(compgen -G "$SOURCES/$pkg/$v/*.dsc" | head -n 1)"
      return 0
    fi
    unavailable "$pkg" "$v" && continue
    [ "$mode" = offline ] && return 1
    rc=0; fetch_source "$pkg" "$v" || rc=$?
    if [ $rc = 0 ]; then
      echo "$v $(compgen -G "$SOURCES/$pkg/$v/*.dsc" | head -n 1)"
      return 0
    fi
  done
  [ "$mode" = offline ] && return 1
  die "no version of '$pkg' could be downloaded or found in $SOURCES/$pkg"
}

# Fills VER and SRC. Offline: fails if any package would need a download.
# Online: downloads in parallel what is missing.
resolve_all() {
  local mode=$1 pkg line tmp
  if [ "$mode" = offline ]; then
    for pkg in "${PACKAGES[@]}"; do
      line=$(resolve_package "$pkg" offline) || return 1
      VER[$pkg]=${line%% *}; SRC[$pkg]=${line#* }
    done
    return 0
  fi
  tmp=$(mktemp -d "$CACHE/.resolve.XXXXXX")
  local -a pids=()
  for pkg in "${PACKAGES[@]}"; do
    resolve_package "$pkg" online > "$tmp/$pkg" & pids+=($!)
  done
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ $failed = 0 ]; then
    for pkg in "${PACKAGES[@]}"; do
      line=$(cat "$tmp/$pkg")
      VER[$pkg]=${line%% *}; SRC[$pkg]=${line#* }
    done
  fi
  rm -rf -- "$tmp"
  [ $failed = 0 ] || die "could not get every source package (see above)"
}

compute_key() {
  local pkg
  KEY=$({
    echo "recipe"; printf '%s\n' "$RECIPE"
    echo "sources"; for pkg in "${PACKAGES[@]}"; do echo "$pkg=${VER[$pkg]}"; done
    echo "toolchain"; printf '%s\n' "$TOOLCHAIN"
  } | sha256sum | cut -c1-16)
}

all_present() {
  local t
  for t in "${TRIPLETS[@]}"; do
    [ -f "$CACHE/$KEY/$t/wareloom-deps.cmake" ] || return 1
  done
}

print_prefixes() {
  local t
  for t in "${TRIPLETS[@]}"; do echo "$t=$CACHE/$KEY/$t" >&3; done
}

RECIPE=$(recipe_digest)
TOOLCHAIN=$(toolchain_versions)
load_apt_versions

# Fast path: everything already built for these versions; no lock, no network.
if resolve_all offline; then
  compute_key
  if all_present; then
    print_prefixes
    exit 0
  fi
fi

# --- build --------------------------------------------------------------------

need() { command -v "$1" > /dev/null 2>&1 || die "'$1' not found: $2 (third_party/install-packages.sh installs it)"; }
need apt-get "apt"
need dpkg-source "package dpkg-dev"
need patch "package patch"
need make "package make"
need gcc "package gcc (SQLite's amalgamation is generated on the host)"
need tclsh "package tcl (SQLite's amalgamation is generated on the host)"
need flock "package util-linux"
for t in "${TRIPLETS[@]}"; do
  for tool in gcc-posix g++-posix ar windres objdump nm; do
    need "$t-$tool" "the $t cross toolchain (g++-mingw-w64-*-posix)"
  done
  [ -f "/usr/$t/lib/libz.a" ] || die "/usr/$t/lib/libz.a not found: package libz-mingw-w64-dev"
done

# One build at a time per cache; a second caller waits and then finds the result.
exec 9> "$CACHE/.lock"
if ! flock -n 9; then
  say "waiting for another build-deps.sh on $CACHE ..."
  flock 9
fi

# Whatever an interrupted run left (we hold the lock, so nobody uses it).
rm -rf -- "$CACHE"/.work.* "$CACHE"/.resolve.* "$CACHE"/*/.tmp-* 2> /dev/null || true
find "$SOURCES" -mindepth 2 -maxdepth 2 -name '.fetch.*' -exec rm -rf -- {} + 2> /dev/null || true

resolve_all online
compute_key
if all_present; then
  print_prefixes
  exit 0
fi

MISSING=()
for t in "${TRIPLETS[@]}"; do
  [ -f "$CACHE/$KEY/$t/wareloom-deps.cmake" ] || MISSING+=("$t")
done

WORK=$CACHE/.work.$$
STAGES=()
cleanup() {
  local rc=$?
  local s
  for s in "${STAGES[@]}"; do rm -rf -- "$s"; done
  if [ $rc = 0 ]; then
    rm -rf -- "$WORK"
  elif [ -d "$WORK" ]; then
    say "failed; logs and build files are in $WORK (removed by the next run)"
  fi
  rmdir -- "$CACHE/$KEY" 2> /dev/null || true   # only if nothing landed there
}
trap cleanup EXIT

mkdir -p -- "$WORK/src" "$CACHE/$KEY"

say "building ${MISSING[*]} into $CACHE/$KEY"
for pkg in "${PACKAGES[@]}"; do say "  $pkg ${VER[$pkg]}"; done

# Unpack (with Debian's patches) in parallel.
unpack() {
  local pkg=$1 dest=$WORK/src/$1 p
  dpkg-source --no-copy -x "${SRC[$pkg]}" "$dest" > "$WORK/unpack-$pkg.log" 2>&1 ||
    { tail -n 20 "$WORK/unpack-$pkg.log" >&2; die "unpacking $pkg failed"; }
  for p in ${DROP_PATCHES[$pkg]:-}; do
    # A later Debian version may no longer carry it; check_prefix still
    # catches the effect that matters.
    if [ ! -f "$dest/debian/patches/$p" ]; then
      say "note: $pkg ${VER[$pkg]} has no Debian patch $p any more"
      continue
    fi
    patch -d "$dest" -R -p1 -s < "$dest/debian/patches/$p" ||
      die "could not take Debian's $p back out of $pkg"
  done
}
declare -A TREE=()
pids=()
for pkg in "${PACKAGES[@]}"; do
  if [ -d "${SRC[$pkg]}" ]; then
    TREE[$pkg]=${SRC[$pkg]}
  else
    TREE[$pkg]=$WORK/src/$pkg
    unpack "$pkg" & pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || die "unpacking the sources failed"; done

JOBS=${WARELOOM_DEPS_JOBS:-$(nproc)}
say "compiling with $JOBS jobs"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  WL_WORK="$WORK" WL_RECIPE="$HERE" WL_TRIPLETS="${MISSING[*]}" \
  WL_SRC_sqlite3="${TREE[sqlite3]}" WL_SRC_curl="${TREE[curl]}" \
  WL_SRC_expat="${TREE[expat]}" WL_SRC_tinyxml="${TREE[tinyxml]}" \
  WL_SRC_7zip="${TREE[7zip]}" \
  WL_SRC_googletest="${TREE[googletest]}" \
  make -s --no-print-directory -f "$HERE/deps.mk" -j"$JOBS" all ||
  die "compiling the Dependencies failed"

# --- lay out and check each prefix ----------------------------------------------

# Export names of a DLL.
dll_exports() {
  "$1-objdump" -p "$2" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { f = 1; next }
    f && /^[[:space:]]*\[ *[0-9]+\] / { print $NF; next }
    f { f = 0 }'
}

# Names of the functions a DLL imports.
dll_import_names() {
  "$1-objdump" -p "$2" | awk '
    /^The Import Tables/ { f = 1; next }
    /^The Export Tables/ { f = 0 }
    f && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print $3 }'
}

check_dll() {
  local t=$1 dll=$2 d name
  shift 2
  for d in $("$t-objdump" -p "$dll" | awk '/DLL Name:/ { print tolower($3) }'); do
    case "$ALLOWED_IMPORTS" in
      *" $d "*) ;;
      *) die "${dll##*/} ($t) imports $d: it must need only system DLLs" ;;
    esac
  done
  for name in $(dll_import_names "$t" "$dll"); do
    case "$XP_MISSING_IMPORTS" in
      *" $name "*) die "${dll##*/} ($t) imports $name, which Windows XP does not have" ;;
    esac
  done
  local exports
  exports=" $(dll_exports "$t" "$dll" | tr '\n' ' ') "
  for name in "$@"; do
    case "$exports" in
      *" $name "*) ;;
      *) die "${dll##*/} ($t) does not export $name (undecorated)" ;;
    esac
  done
}

check_prefix() {
  local t=$1 p=$2 f
  for f in include/sqlite3.h include/curl/curl.h include/expat.h include/expat_external.h \
           include/tinyxml.h include/tinystr.h include/lzma/LzmaDec.h include/lzma/7zTypes.h \
           include/7zip/CPP/7zip/Archive/IArchive.h include/7zip/CPP/7zip/IStream.h \
           include/7zip/CPP/7zip/IDecl.h include/7zip/CPP/7zip/PropID.h \
           include/7zip/CPP/Common/MyUnknown.h include/7zip/CPP/Common/MyWindows.h \
           include/7zip/CPP/Common/MyTypes.h include/7zip/C/7zTypes.h \
           include/gtest/gtest.h include/gmock/gmock.h \
           lib/libsqlite3.a lib/libcurl.dll.a lib/libexpatw.dll.a lib/libtinyxml.a \
           lib/liblzmadec.a lib/libgtest.a lib/libgtest_main.a lib/libgmock.a lib/libgmock_main.a \
           bin/libcurl.dll bin/libexpatw.dll bin/7zra.dll bin/7zxr.dll; do
    [ -s "$p/$f" ] || die "$t: $f is missing from the prefix"
  done
  check_dll "$t" "$p/bin/libcurl.dll" curl_version curl_global_init curl_easy_init \
    curl_easy_setopt curl_easy_perform curl_easy_cleanup curl_multi_init
  check_dll "$t" "$p/bin/libexpatw.dll" XML_ParserCreate XML_SetUserData XML_SetElementHandler \
    XML_SetCharacterDataHandler XML_Parse XML_ParserFree
  local sevenzip="CreateObject GetHandlerProperty GetHandlerProperty2 GetNumberOfFormats GetIsArc
    GetNumberOfMethods GetMethodProperty CreateDecoder CreateEncoder GetModuleProp"
  # shellcheck disable=SC2086
  check_dll "$t" "$p/bin/7zra.dll" $sevenzip
  # shellcheck disable=SC2086
  check_dll "$t" "$p/bin/7zxr.dll" $sevenzip
  # grep reads all of nm's output: with -q, pipefail would see nm's SIGPIPE
  "$t-nm" -g "$p/lib/libsqlite3.a" | grep -E ' T _?sqlite3_open16$' > /dev/null ||
    die "$t: libsqlite3.a lacks sqlite3_open16"
  "$t-nm" -g "$p/lib/liblzmadec.a" | grep -E ' T _?LzmaDec_Init$' > /dev/null ||
    die "$t: liblzmadec.a lacks LzmaDec_Init"
  if grep -qE '^[[:space:]]*#[[:space:]]*define[[:space:]]+TIXML_USE_STL' "$p/include/tinyxml.h"; then
    die "$t: the installed tinyxml.h still forces TIXML_USE_STL"
  fi
}

# $1 = source root, $2 = destination, then folders whose own *.h are copied
# with their relative paths.
copy_headers() {
  local from=$1 to=$2 dir h
  shift 2
  for dir in "$@"; do
    mkdir -p -- "$to/$dir"
    for h in "$from/$dir"/*.h; do
      if [ -f "$h" ]; then cp -- "$h" "$to/$dir/"; fi
    done
  done
}

# The given headers of folder $1 and every header of that folder they
# include with "...", transitively.
header_closure() {
  local dir=$1 h inc
  shift
  local -a todo=("$@")
  local -A seen=()
  while [ ${#todo[@]} -gt 0 ]; do
    h=${todo[0]}; todo=("${todo[@]:1}")
    [ -z "${seen[$h]:-}" ] || continue
    [ -f "$dir/$h" ] || die "header $h not found in $dir"
    seen[$h]=1
    echo "$h"
    while IFS= read -r inc; do
      if [ -f "$dir/$inc" ]; then todo+=("$inc"); fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$dir/$h")
  done
}

make_prefix() {
  local t=$1 out=$WORK/$1/out stage=$CACHE/$KEY/.tmp-$1.$$ ptr
  STAGES+=("$stage")
  rm -rf -- "$stage"
  mkdir -p -- "$stage/include" "$stage/lib" "$stage/bin"

  cp -- "$WORK/host/sqlite/sqlite3.h" "$WORK/host/sqlite/sqlite3ext.h" "$stage/include/"
  cp -- "$out/libsqlite3.a" "$stage/lib/"

  mkdir -p -- "$stage/include/curl"
  cp -- "${TREE[curl]}"/include/curl/*.h "$stage/include/curl/"
  cp -- "$out/libcurl.dll.a" "$stage/lib/"
  cp -- "$out/libcurl.dll" "$stage/bin/"

  cp -- "${TREE[expat]}/expat/lib/expat.h" "${TREE[expat]}/expat/lib/expat_external.h" "$stage/include/"
  cp -- "$out/libexpatw.dll.a" "$stage/lib/"
  cp -- "$out/libexpatw.dll" "$stage/bin/"

  cp -- "${TREE[tinyxml]}/tinyxml.h" "${TREE[tinyxml]}/tinystr.h" "$stage/include/"
  cp -- "$out/libtinyxml.a" "$stage/lib/"

  mkdir -p -- "$stage/include/lzma"
  local h
  for h in $(header_closure "${TREE[7zip]}/C" LzmaDec.h Alloc.h Lzma86.h Bra.h); do
    cp -- "${TREE[7zip]}/C/$h" "$stage/include/lzma/"
  done
  cp -- "$out/liblzmadec.a" "$stage/lib/"

  copy_headers "${TREE[7zip]}" "$stage/include/7zip" \
    C CPP/Common CPP/Windows CPP/7zip CPP/7zip/Archive CPP/7zip/Common
  cp -- "$out/7zra.dll" "$out/7zxr.dll" "$stage/bin/"

  cp -R -- "${TREE[googletest]}/googletest/include/gtest" "$stage/include/"
  cp -R -- "${TREE[googletest]}/googlemock/include/gmock" "$stage/include/"
  cp -- "$out"/libgtest.a "$out"/libgtest_main.a "$out"/libgmock.a "$out"/libgmock_main.a "$stage/lib/"

  case "$t" in x86_64-*) ptr=8 ;; *) ptr=4 ;; esac
  local list="" text="" pkg
  for pkg in "${PACKAGES[@]}"; do
    list+="${list:+;}$pkg=${VER[$pkg]}"
    text+="${text:+ }$pkg=${VER[$pkg]}"
  done
  sed -e "s|@TRIPLET@|$t|g" -e "s|@KEY@|$KEY|g" -e "s|@POINTER_SIZE@|$ptr|g" \
      -e "s|@VERSIONS@|$list|g" -e "s|@VERSIONS_TEXT@|$text|g" \
      -e "s|@ZLIB_LIBRARY@|/usr/$t/lib/libz.a|g" \
      "$HERE/wareloom-deps.cmake.in" > "$stage/wareloom-deps.cmake"
  if grep -q '@[A-Z_]*@' "$stage/wareloom-deps.cmake"; then
    die "unreplaced placeholder in wareloom-deps.cmake"
  fi

  check_prefix "$t" "$stage"

  # Appears only when complete; rename is atomic on one file system.
  mv -T -- "$stage" "$CACHE/$KEY/$t"
}

for t in "${MISSING[@]}"; do make_prefix "$t"; done

# What the key was made of, for a person wondering why a rebuild happened.
{
  echo "key $KEY"
  echo "recipe"; printf '%s\n' "$RECIPE"
  echo "sources"; for pkg in "${PACKAGES[@]}"; do echo "$pkg=${VER[$pkg]}"; done
  echo "toolchain"; printf '%s\n' "$TOOLCHAIN"
} > "$CACHE/$KEY/key-inputs.txt"

say "done in ${SECONDS}s"
print_prefixes
