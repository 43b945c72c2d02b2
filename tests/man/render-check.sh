#!/bin/sh
# Renders each compressed manual page in the directory given with man's
# warnings on, as lintian does; fails on any warning. Exit 77 (skipped) where
# man is not installed, saying so on a "[  SKIPPED ]" line.
command -v man >/dev/null 2>&1 || { echo "[  SKIPPED ] man is not installed (Debian package man-db)"; exit 77; }
dir=$1
set -- "$dir"/*.1.gz
[ -f "$1" ] || { echo "no manual pages in $dir"; exit 1; }
status=0
for page; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit $status
