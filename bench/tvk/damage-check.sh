#!/usr/bin/env bash
# Damages a .tvk file the way a disk or a transfer does and counts how often
# tvk notices: CHANGES single-byte changes at random offsets (each byte set to
# a random other value) and CUTS cuts at random lengths. For each, `tvk -t`,
# `tvk -d -c` and `tvk -d -c --check-first` must exit with status 1; with
# --check-first nothing may be written, and without it only the content's
# start (the blocks that passed before the damage).
# Prints the counts; exits 1 if any damage went through.
#   bench/tvk/damage-check.sh TVK FILE.tvk [CHANGES [CUTS [SEED]]]   (default 400 150 1)
set -euo pipefail
tvk=$1
file=$2
changes=${3:-400}
cuts=${4:-150}
RANDOM=${5:-1}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvk-damage.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
size=$(stat -c %s "$file")
cp "$file" "$scratch/d.tvk"
"$tvk" -q -d -c "$file" > "$scratch/content"
rand() { echo $(( (RANDOM << 30 | RANDOM << 15 | RANDOM) % $1 )); }
missed=0
check() {  # what: the damaged copy must be refused by all three
  local t=0 d=0 f=0 out first
  "$tvk" -q -t "$scratch/d.tvk" 2> /dev/null || t=$?
  "$tvk" -q -d -c "$scratch/d.tvk" > "$scratch/out" 2> /dev/null || d=$?
  out=$(stat -c %s "$scratch/out")
  first=$("$tvk" -q -d -c --check-first "$scratch/d.tvk" 2> /dev/null | wc -c) || f=$?
  "$tvk" -q -d -c --check-first "$scratch/d.tvk" > /dev/null 2>&1 || f=$?
  if [ "$t" -ne 1 ] || [ "$d" -ne 1 ] || [ "$f" -ne 1 ] || [ "$first" -ne 0 ] ||
     ! cmp -s -n "$out" "$scratch/out" "$scratch/content"; then
    echo "not refused: $1 (-t status $t, -d status $d, --check-first status $f, $out and $first bytes out)"
    missed=$((missed + 1))
  fi
}
for _ in $(seq "$changes"); do
  at=$(rand "$size")
  old=$(od -An -tu1 -j "$at" -N1 "$file" | tr -d ' ')
  new=$(( (old + 1 + $(rand 255)) % 256 ))
  printf "$(printf '\\%03o' "$new")" | dd of="$scratch/d.tvk" bs=1 seek="$at" conv=notrunc status=none
  check "byte $at: $old -> $new"
  printf "$(printf '\\%03o' "$old")" | dd of="$scratch/d.tvk" bs=1 seek="$at" conv=notrunc status=none
done
cmp -s "$file" "$scratch/d.tvk" || { echo "restoring the copy failed" >&2; exit 2; }
for _ in $(seq "$cuts"); do
  keep=$(rand "$size")
  head -c "$keep" "$file" > "$scratch/d.tvk"
  check "cut to $keep bytes"
done
echo "$(basename "$file"): $changes single-byte changes, $cuts cuts: $missed not refused"
[ "$missed" -eq 0 ]
