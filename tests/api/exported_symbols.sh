#!/bin/sh
# The shared library exports exactly the functions that tarvolisk.h declares.
#   exported_symbols.sh LIBRARY HEADER
set -eu
library=$1
header=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nm -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrWwVvi]$/ { print $3 }' | sed 's/@.*//' | sort -u > "$work/exported"
sed -n 's/^TARVOLISK_API[^(]*[ *]\(tarvolisk_[a-z_0-9]*\)(.*/\1/p' "$header" | sort -u > "$work/declared"

if [ ! -s "$work/declared" ]; then
  echo "no functions found in $header" >&2
  exit 1
fi
if ! diff -u "$work/declared" "$work/exported"; then
  echo "the exported symbols (+) differ from the declared functions (-)" >&2
  exit 1
fi
echo "$(wc -l < "$work/exported") symbols exported, all declared in tarvolisk.h"
