#!/usr/bin/env bash
# Decompression to standard output sent to /dev/null, whole process, side by
# side in one run: tvk at 1 and 4 threads against lz4 -12 and zstd -19 frames
# of the same file. The frames are made in a scratch folder first (once).
# The four decoders take turns, RUNS rounds of one run each (so that a busy
# moment of the machine falls on all of them alike); each run is timed by the
# shell's own clock (no process is started to read it). Prints the median
# wall time of each.
#   bench/tvk/decode-race.sh TVK FILE [RUNS]      (default 11 runs)
set -euo pipefail
tvk=$1
file=$2
runs=${3:-11}
for tool in lz4 zstd; do command -v $tool > /dev/null || { echo "needs $tool" >&2; exit 1; }; done
[[ -n ${EPOCHREALTIME:-} ]] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvk-race.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
base=$(basename "$file")
"$tvk" -q -T0 -o "$scratch/$base.tvk" "$file"
lz4 -q -12 "$file" "$scratch/$base.lz4"
zstd -q -19 -T0 "$file" -o "$scratch/$base.zst"

names=("tvk -d -c -T1" "tvk -d -c -T4" "lz4 -d -c (lz4 -12)" "zstd -d -c (zstd -19)")
frames=("$scratch/$base.tvk" "$scratch/$base.tvk" "$scratch/$base.lz4" "$scratch/$base.zst")
run() {  # index -> runs that decoder once
  case $1 in
    0) "$tvk" -d -c -T1 "${frames[0]}" ;;
    1) "$tvk" -d -c -T4 "${frames[1]}" ;;
    2) lz4 -d -c "${frames[2]}" ;;
    3) zstd -d -c "${frames[3]}" ;;
  esac > /dev/null
}
micros() { local s=${1%[.,]*} f=${1#*[.,]}; echo $((10#$s * 1000000 + 10#$f)); }
declare -a times
for _ in $(seq "$runs"); do
  for i in 0 1 2 3; do
    t0=$EPOCHREALTIME
    run $i
    t1=$EPOCHREALTIME
    times[$i]+="$(( $(micros "$t1") - $(micros "$t0") )) "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {printf "%.4f", a[int((NR+1)/2)] / 1e6}'; }
size=$(stat -c %s "$file")
printf "%-22s %10s %9s %10s\n" "decoder" "frame" "seconds" "MB/s"
for i in 0 1 2 3; do
  s=$(echo "${times[$i]}" | median)
  printf "%-22s %10s %9s %10.0f\n" "${names[$i]}" "$(stat -c %s "${frames[$i]}")" "$s" "$(echo "$size / $s / 1000000" | bc -l)"
done
t1=$(echo "${times[0]}" | median)
t4=$(echo "${times[1]}" | median)
printf "T1 / T4: %.2f\n" "$(echo "$t1 / $t4" | bc -l)"
