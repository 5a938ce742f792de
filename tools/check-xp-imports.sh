#!/usr/bin/env bash
# Fails when an i686 module imports a function that Windows XP lacks: such a module does
# not load there at all. tools/check-xp-imports.sh FILE-OR-FOLDER...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
missing=" $(tr '\n' ' ' < "$here/../third_party/xp/vista-only-imports.txt") "
bad=0
while IFS= read -r -d '' f; do
  for name in $(i686-w64-mingw32-objdump -p "$f" | awk '
      /^The Import Tables/ { f = 1; next }
      /^The Export Tables/ { f = 0 }
      f && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print $3 }'); do
    case "$missing" in
      *" $name "*) echo "$f imports $name, which Windows XP does not have" >&2; bad=1 ;;
    esac
  done
done < <(find "$@" -type f \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.sys' \) -print0)
exit $bad
