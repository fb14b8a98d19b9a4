#!/usr/bin/env bash
# The library's compression without B-trees beside the B-tree key index, file
# by file: time and peak memory of each (GNU time), the stream's SHA-256, and
# whether the streams are the same.
#
#   compare_streams.sh BUILD_DIR FILE... [-- PATHS]
#
# PATHS (default "program lean") names what runs, in order:
#   program  the program, "Tarvolisk FILE x 20 POOL i" (20 hash bits: the
#            stream is the same at every hash size); POOL in MiB is
#            size x 800 / 2^20 + 64 unless TARVOLISK_POOL_MB is set
#   reference  the same with the program TARVOLISK_REFERENCE (one built from
#            an earlier commit, say)
#   btree    the library with the B-tree index at the same settings
#   lean     the library at its default (previous occurrences)
# The B-tree runs take some hundreds of bytes per input byte: run one at a time.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,18p' "$0"; exit 2; }
build=$(cd "$1" && pwd)
shift
files=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do files+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"); shift; done
[ "${1:-}" = "--" ] && shift
paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(program lean)

program=$build/Tarvolisk
compress=$build/bench/api/compress_file
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-24s %12s %-8s %9s %10s %7s  %-16s %s\n' file bytes path seconds "peak MB" "B/byte" "sha256" "same as first"
for file in "${files[@]}"; do
  name=$(basename "$file")
  size=$(stat -c %s "$file")
  pool=${TARVOLISK_POOL_MB:-$((size * 800 / 1048576 + 64))}
  first=""
  for path in "${paths[@]}"; do
    run=$work/$path
    rm -rf "$run" && mkdir -p "$run"
    ln -s "$file" "$run/$name"
    case "$path" in
      program) cmd=("$program" "$name" x 20 "$pool" i); out=$run/$name.Tarvolisk ;;
      reference) cmd=("${TARVOLISK_REFERENCE:?set TARVOLISK_REFERENCE to a Tarvolisk program}" "$name" x 20 "$pool" i)
        out=$run/$name.Tarvolisk ;;
      btree) cmd=("$compress" "$name" "$name.stream" btree 20 "$pool"); out=$run/$name.stream ;;
      lean) cmd=("$compress" "$name" "$name.stream"); out=$run/$name.stream ;;
      *) echo "unknown path $path" >&2; exit 2 ;;
    esac
    if ! (cd "$run" && /usr/bin/time -v "${cmd[@]}" > "$run/log" 2> "$run/time"); then
      printf '%-24s %12s %-8s failed: %s\n' "$name" "$size" "$path" "$(tail -n 3 "$run/log" | tr '\n' ' ')"
      continue
    fi
    seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$run/time" |
      awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.1f", s }')
    peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$run/time")
    hash=$(sha256sum "$out" | cut -c1-16)
    same="-"
    if [ -z "$first" ]; then first=$out; else cmp -s "$first" "$out" && same=yes || same=NO; fi
    printf '%-24s %12s %-8s %9s %10s %7s  %-16s %s\n' "$name" "$size" "$path" "$seconds" $((peak_kb / 1024)) \
      "$(awk -v k="$peak_kb" -v n="$size" 'BEGIN { printf "%.1f", k * 1024 / (n ? n : 1) }')" "$hash" "$same"
    [ "$path" = "${paths[0]}" ] && { mkdir -p "$work/keep"; cp "$out" "$work/keep/$name"; first=$work/keep/$name; }
  done
done
