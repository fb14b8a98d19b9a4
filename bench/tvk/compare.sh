#!/usr/bin/env bash
# tvk beside lz4 -12 and zstd -19 on files, whole process, through standard
# output to /dev/null: ratio, compression MB/s at 1 and 4 threads (one run),
# decompression MB/s at 1 and 4 threads (median of 5 runs), each run timed by
# the shell's clock. lz4 has no threads; its 4-thread columns repeat its
# 1-thread figures marked "=".
#   bench/tvk/compare.sh TVK FILE...
set -euo pipefail
tvk=$1
shift
for tool in lz4 zstd bc; do command -v $tool > /dev/null || { echo "needs $tool" >&2; exit 1; }; done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvk-compare.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

[[ -n ${EPOCHREALTIME:-} ]] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
# The shell's own clock: no process is started to read it.
seconds() {  # runs "$@" > /dev/null once; prints the wall time
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" > /dev/null
  t1=$EPOCHREALTIME
  echo "${t1/,/.} - ${t0/,/.}" | bc -l
}
median5() {
  for _ in 1 2 3 4 5; do seconds "$@"; done | sort -n | sed -n 3p
}
mbs() { echo "$1 / $2 / 1000000" | bc -l | xargs printf "%.1f"; }

printf "%-18s %-8s %7s %10s %10s %10s %10s\n" file codec ratio "comp T1" "comp T4" "dec T1" "dec T4"
for file in "$@"; do
  size=$(stat -c %s "$file")
  name=$(basename "$file")
  # tvk
  c1=$(seconds "$tvk" -q -c -T1 "$file")
  c4=$(seconds "$tvk" -q -c -T4 "$file")
  "$tvk" -q -c -T4 "$file" > "$scratch/f.tvk"
  d1=$(median5 "$tvk" -d -c -T1 "$scratch/f.tvk")
  d4=$(median5 "$tvk" -d -c -T4 "$scratch/f.tvk")
  ratio=$(echo "$size / $(stat -c %s "$scratch/f.tvk")" | bc -l | xargs printf "%.3f")
  printf "%-18s %-8s %7s %10s %10s %10s %10s\n" "$name" tvk "$ratio" "$(mbs "$size" "$c1")" "$(mbs "$size" "$c4")" \
    "$(mbs "$size" "$d1")" "$(mbs "$size" "$d4")"
  # lz4 -12 (one thread)
  c1=$(seconds lz4 -q -12 -c "$file")
  lz4 -q -12 -c "$file" > "$scratch/f.lz4"
  d1=$(median5 lz4 -d -c "$scratch/f.lz4")
  ratio=$(echo "$size / $(stat -c %s "$scratch/f.lz4")" | bc -l | xargs printf "%.3f")
  printf "%-18s %-8s %7s %10s %10s %10s %10s\n" "$name" "lz4 -12" "$ratio" "$(mbs "$size" "$c1")" "=" \
    "$(mbs "$size" "$d1")" "="
  # zstd -19
  c1=$(seconds zstd -q -19 -T1 -c "$file")
  c4=$(seconds zstd -q -19 -T4 -c "$file")
  zstd -q -19 -T4 -c "$file" > "$scratch/f.zst"
  d1=$(median5 zstd -q -d -c "$scratch/f.zst")
  ratio=$(echo "$size / $(stat -c %s "$scratch/f.zst")" | bc -l | xargs printf "%.3f")
  printf "%-18s %-8s %7s %10s %10s %10s %10s\n" "$name" "zstd -19" "$ratio" "$(mbs "$size" "$c1")" "$(mbs "$size" "$c4")" \
    "$(mbs "$size" "$d1")" "="
done
