#!/usr/bin/env bash
# Decompression to standard output sent to /dev/null, whole process, side by
# side in one run: tvk at 1 and 4 threads against lz4 -12 and zstd -19 frames
# of the same file. The frames are made in a scratch folder first (once).
# Prints the median wall time of RUNS runs of each.
#   bench/tvk/decode-race.sh TVK FILE [RUNS]      (default 11 runs)
set -euo pipefail
tvk=$1
file=$2
runs=${3:-11}
for tool in lz4 zstd; do command -v $tool > /dev/null || { echo "needs $tool" >&2; exit 1; }; done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvk-race.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
base=$(basename "$file")
"$tvk" -q -T0 -o "$scratch/$base.tvk" "$file"
lz4 -q -12 "$file" "$scratch/$base.lz4"
zstd -q -19 -T0 "$file" -o "$scratch/$base.zst"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_of() {  # command... -> median seconds
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000 ))"
  done | median | awk '{printf "%.4f", $1 / 1e6}'
}
size=$(stat -c %s "$file")
printf "%-22s %10s %9s %10s\n" "decoder" "frame" "seconds" "MB/s"
row() {
  local name=$1 frame=$2; shift 2
  local s; s=$(time_of "$@")
  printf "%-22s %10s %9s %10.0f\n" "$name" "$(stat -c %s "$frame")" "$s" "$(echo "$size / $s / 1000000" | bc -l)"
}
row "tvk -d -c -T1" "$scratch/$base.tvk" "$tvk" -d -c -T1 "$scratch/$base.tvk"
row "tvk -d -c -T4" "$scratch/$base.tvk" "$tvk" -d -c -T4 "$scratch/$base.tvk"
row "lz4 -d -c (lz4 -12)" "$scratch/$base.lz4" lz4 -d -c "$scratch/$base.lz4"
row "zstd -d -c (zstd -19)" "$scratch/$base.zst" zstd -d -c "$scratch/$base.zst"
