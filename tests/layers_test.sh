#!/usr/bin/env bash
# The folders form layers, lowest first; a file may include its own folder and the layers
# below it, never one above or beside it. Only platform/ tests which system it is built for.
#   layers_test.sh <source directory>
set -uo pipefail
cd "$1" || exit 1

rank() {
  case $1 in
    calendar) echo 0 ;;
    platform) echo 1 ;;
    base) echo 2 ;;
    cli | schedule) echo 3 ;;
    control) echo 4 ;;
    run) echo 5 ;;
    *) echo -1 ;;
  esac
}

failures=0
for folder in calendar platform base cli schedule control run; do
  own=$(rank "$folder")
  for file in "$folder"/*.h "$folder"/*.cc; do
    [ -e "$file" ] || continue
    while IFS= read -r included; do
      other=${included%%/*}
      [ "$other" = "$folder" ] && continue
      theirs=$(rank "$other")
      [ "$theirs" -lt 0 ] && continue  # a header of the system or a library
      if [ "$theirs" -ge "$own" ]; then
        echo "$file includes $included: $other/ is not below $folder/"
        failures=$((failures + 1))
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    if [ "$folder" != platform ] && grep -n '^[[:space:]]*#[[:space:]]*if' "$file" | grep -v 'pragma'; then
      echo "$file: a conditional outside platform/"
      failures=$((failures + 1))
    fi
  done
done
echo "$failures faults"
[ "$failures" -eq 0 ]
