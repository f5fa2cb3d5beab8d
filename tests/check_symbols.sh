#!/bin/sh
# Compares the dynamic symbols a library defines with the checked-in lists.
# usage: check_symbols.sh LIBRARY LIST_DIR
set -eu
lib="$1"
dir="$2"
tmp="${TMPDIR:-/tmp}/kalvo_symbols.$$"
trap 'rm -f "$tmp.expected" "$tmp.actual"' EXIT
cat "$dir"/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u > "$tmp.expected"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ { print $3 }' | sed 's/@.*//' | sort -u > "$tmp.actual"
if ! diff -u "$tmp.expected" "$tmp.actual"; then
  echo "exported symbols differ from the lists in $dir (- listed only, + exported only)"
  exit 1
fi
echo "$(wc -l < "$tmp.actual") exported symbols match"
