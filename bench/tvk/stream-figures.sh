#!/usr/bin/env bash
# Two tvk programs side by side in one run (an earlier one and this one), on
# what a user feels of decompression and of compression from a pipe:
#   - peak memory (/usr/bin/time's maximum resident size) and wall time of
#     `cat F.tvk | tvk -dc > /dev/null` at -T4 and -T1, for CONTENT and for
#     2 GiB of zeros, and of `tvk -dc F.tvk > /dev/null` (the median of RUNS
#     runs taking turns; the peak is the largest);
#   - the time to the first output byte, from a file and from a pipe (the
#     median of RUNS runs);
#   - the disk blocks allocated by `tvk -d` of the 2 GiB of zeros to a file;
#   - peak memory of `cat CONTENT | tvk -T4 > /dev/null` (compression from a
#     pipe, one run, of the first 64 MB and the first 256 MB).
# The frames are made once by NEW (the format is the same for both), in a
# scratch folder beside CONTENT's (TMPDIR when set).
#   bench/tvk/stream-figures.sh OLD_TVK NEW_TVK CONTENT [RUNS]    (default 5 runs)
set -euo pipefail
old=$1
new=$2
content=$3
runs=${4:-5}
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
[[ -n ${EPOCHREALTIME:-} ]] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-$(dirname "$content")}/tvk-stream.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$new" -q -T0 -c "$content" > "$scratch/c.tvk"
head -c 2147483648 /dev/zero | "$new" -q -T0 > "$scratch/z.tvk"

micros() { local s=${1%[.,]*} f=${1#*[.,]}; echo $((10#$s * 1000000 + 10#$f)); }
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
largest() { tr ' ' '\n' | grep . | sort -n | tail -1; }

# One run of a shell command line: "microseconds peak-KiB".
measure() {
  local t0 t1 kib
  t0=$EPOCHREALTIME
  kib=$( { /usr/bin/time -f %M sh -c "$1" > /dev/null; } 2>&1 | tail -1)
  t1=$EPOCHREALTIME
  echo "$(( $(micros "$t1") - $(micros "$t0") )) $kib"
}
# The time to the first byte of a command line's output.
first_byte() {
  local t0 t1
  t0=$EPOCHREALTIME
  t1=$(sh -c "$1" | { head -c 1 > /dev/null; echo "$EPOCHREALTIME"; cat > /dev/null; })
  echo "$(( $(micros "$t1") - $(micros "$t0") ))"
}

printf "%-44s %12s %12s %10s %10s\n" "case" "old MB/s" "new MB/s" "old peak" "new peak"
row() {  # name, command line with TVK for the program, content bytes
  local name=$1 line=$2 bytes=$3 times_o="" times_n="" peaks_o="" peaks_n="" r
  # The two take turns, each first every other round (a run that frees much
  # memory slows the one after it).
  for i in $(seq "$runs"); do
    if [ $((i % 2)) -eq 1 ]; then
      r=$(measure "${line//TVK/$old}"); times_o+="${r% *} "; peaks_o+="${r#* } "
      r=$(measure "${line//TVK/$new}"); times_n+="${r% *} "; peaks_n+="${r#* } "
    else
      r=$(measure "${line//TVK/$new}"); times_n+="${r% *} "; peaks_n+="${r#* } "
      r=$(measure "${line//TVK/$old}"); times_o+="${r% *} "; peaks_o+="${r#* } "
    fi
  done
  local to tn
  to=$(echo "$times_o" | median)
  tn=$(echo "$times_n" | median)
  printf "%-44s %12.0f %12.0f %8.1f MB %7.1f MB\n" "$name" "$(echo "$bytes / $to" | bc -l)" \
    "$(echo "$bytes / $tn" | bc -l)" "$(echo "$(echo "$peaks_o" | largest) / 1024" | bc -l)" \
    "$(echo "$(echo "$peaks_n" | largest) / 1024" | bc -l)"
}
size=$(stat -c %s "$content")
row "cat C.tvk | tvk -dc -T4 > /dev/null" "cat $scratch/c.tvk | TVK -dc -T4" "$size"
row "cat C.tvk | tvk -dc -T1 > /dev/null" "cat $scratch/c.tvk | TVK -dc -T1" "$size"
row "cat C.tvk | tvk -dc > /dev/null (all cores)" "cat $scratch/c.tvk | TVK -dc" "$size"
row "tvk -dc -T4 C.tvk > /dev/null" "TVK -dc -T4 $scratch/c.tvk" "$size"
row "tvk -dc -T1 C.tvk > /dev/null" "TVK -dc -T1 $scratch/c.tvk" "$size"
row "cat Z.tvk | tvk -dc -T4 > /dev/null" "cat $scratch/z.tvk | TVK -dc -T4" 2147483648
row "cat Z.tvk | tvk -dc -T4 -M64M > /dev/null" "cat $scratch/z.tvk | TVK -dc -T4 -M64M" 2147483648

echo
printf "%-44s %12s %12s\n" "first output byte (median ms)" "old" "new"
for source in file pipe; do
  fo=""; fn=""
  for _ in $(seq "$runs"); do
    if [ $source = file ]; then
      fo+="$(first_byte "$old -dc $scratch/c.tvk") "; fn+="$(first_byte "$new -dc $scratch/c.tvk") "
    else
      fo+="$(first_byte "cat $scratch/c.tvk | $old -dc") "; fn+="$(first_byte "cat $scratch/c.tvk | $new -dc") "
    fi
  done
  printf "%-44s %12.1f %12.1f\n" "from a $source" "$(echo "$(echo "$fo" | median) / 1000" | bc -l)" \
    "$(echo "$(echo "$fn" | median) / 1000" | bc -l)"
done

echo
printf "%-44s %12s %12s\n" "tvk -d of 2 GiB of zeros to a file" "old KiB" "new KiB"
"$old" -q -d "$scratch/z.tvk" -o "$scratch/z.old"
"$new" -q -d "$scratch/z.tvk" -o "$scratch/z.new"
cmp "$scratch/z.old" "$scratch/z.new"
printf "%-44s %12s %12s\n" "allocated on disk (du -k)" "$(du -k "$scratch/z.old" | cut -f1)" "$(du -k "$scratch/z.new" | cut -f1)"
rm -f "$scratch/z.old" "$scratch/z.new"

echo
printf "%-44s %12s %12s\n" "compression from a pipe, peak memory" "old" "new"
for mb in 64 256; do
  head -c "${mb}000000" "$content" > "$scratch/part"
  po=$(measure "cat $scratch/part | $old -q -T4")
  pn=$(measure "cat $scratch/part | $new -q -T4")
  printf "%-44s %9.1f MB %9.1f MB\n" "cat (first $mb MB) | tvk -T4 > /dev/null" "$(echo "${po#* } / 1024" | bc -l)" \
    "$(echo "${pn#* } / 1024" | bc -l)"
done
