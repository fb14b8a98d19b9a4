#!/bin/sh
# The shared library exports exactly the functions that tarvolisk.h declares,
# and the static library defines no global name outside them and the
# tarvolisk namespace (so it cannot clash with the names of a program).
#   exported_symbols.sh SHARED_LIBRARY HEADER [STATIC_LIBRARY]
set -eu
library=$1
header=$2
archive=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$library" in
  *.dll)  # the export table of a Windows DLL
    "${OBJDUMP:-objdump}" -p "$library" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort -u > "$work/exported" ;;
  *)
    nm -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrWwVvi]$/ { print $3 }' | sed 's/@.*//' | sort -u > "$work/exported" ;;
esac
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
# On Windows the archive's objects also define the compiler's own helper names
# (.refptr., __emutls_v., inline library functions): only the exports are checked.
[ -n "$archive" ] || exit 0

nm -C --defined-only -g "$archive" | awk '$2 ~ /^[TDBR]$/' | cut -d' ' -f3- | sort -u > "$work/archive"
# AddressSanitizer adds an __odr_asan twin for every global of the library.
grep -v -e '^tarvolisk_' -e '^tarvolisk::' -e '^__odr_asan[._]tarvolisk' -e '^__odr_asan[._]_ZN9tarvolisk' "$work/archive" > "$work/foreign" || true
if [ ! -s "$work/archive" ] || [ -s "$work/foreign" ]; then
  echo "the static library defines names outside the library's own:" >&2
  cat "$work/foreign" >&2
  exit 1
fi
echo "$(wc -l < "$work/archive") global names in the static library, all its own"
