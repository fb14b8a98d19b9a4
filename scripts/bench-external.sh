#!/usr/bin/env bash
# Wall time of compress runs in internal and external mode, on leading slices of
# one input, for one or more builds of the program; checks that every run of a
# slice wrote the same stream. Prints one table row per run.
#
#   scripts/bench-external.sh INPUT "1 2 5 10" MODES PROGRAM [PROGRAM...]
#
# Slices are the first 1,000,000 x M bytes of INPUT; MODES is a list of
# treetype letters ("e i"). Each run has a fresh folder under the current one
# (the swap file is written there and removed after the run) and the built-in
# settings: hashsize 24, treesize 5120. CPU=n pins the runs to processor n
# (the program binds itself to the first processor it may use). ROUNDS=n
# runs every slice n times, the modes in the opposite order every other
# round: a run that follows another one takes the memory that one gave back,
# which on some machines (virtual ones) is much quicker to have again than
# memory the system has not used for a while, so the first mode of a round
# is the slower one.
set -euo pipefail
input=$1
sizes=$2
modes=$3
shift 3
cpu=${CPU:-0}
rounds=${ROUNDS:-1}
reversed=""
for mode in $modes; do reversed="$mode $reversed"; done
work=$(mktemp -d "$PWD/bench-external.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-8s %-6s %-4s %10s %9s %9s %7s %11s %s\n' slice build mode wall_s user_s sys_s sys% peak_MB stream
for m in $sizes; do
  head -c $((m * 1000000)) "$input" > "$work/slice"
  reference=""
  for ((round = 0; round < rounds; round++)); do
    order=$modes
    [ $((round % 2)) -eq 0 ] || order=$reversed
    b=0
    for program in "$@"; do
      b=$((b + 1))
      for mode in $order; do
        dir="$work/run"
        rm -rf "$dir"
        mkdir "$dir"
        cp "$work/slice" "$dir/in"
        (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o time.txt taskset -c "$cpu" "$program" in x 24 5120 "$mode" > out.txt 2>&1) || {
          echo "run failed: $program $mode ${m}MB" >&2
          tail -3 "$dir/out.txt" >&2
          exit 1
        }
        read -r wall user sys peak < "$dir/time.txt"
        sum=$(sha256sum < "$dir/in.Tarvolisk" | cut -c1-16)
        if [ -z "$reference" ]; then reference=$sum; fi
        same=same
        [ "$sum" = "$reference" ] || same=DIFFERENT
        share=$(awk -v s="$sys" -v w="$wall" 'BEGIN { printf("%.0f", (w > 0 ? 100 * s / w : 0)) }')
        printf '%-8s %-6s %-4s %10s %9s %9s %7s %11s %s %s\n' "${m}MB" "#$b" "$mode" "$wall" "$user" "$sys" "$share" \
          $((peak / 1024)) "$sum" "$same"
        rm -rf "$dir"
      done
    done
  done
done
