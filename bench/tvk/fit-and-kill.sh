#!/usr/bin/env bash
# Two tvk programs side by side in one run (an earlier one and this one), on
# what fits the process and what a kill leaves:
#   - threads started, peak memory and time of the default compress of the
#     first 30 MB of CONTENT under `taskset -c 0,1`;
#   - peak memory and time of `-B1G` on its first 375 KB;
#   - what `-M 10M` says on standard error, and what `-d` of plain text says;
#   - the status of the default compress of the 30 MB under `ulimit -v` of
#     500 MB and 1 GB;
#   - the files left in the folder after KILLS runs killed (kill -9) at a
#     random moment of a compress of the 30 MB (within its first second) and
#     of a decompress of CONTENT (within its first tenth of a second),
#     in a folder under FOLDER (default: TMPDIR or /tmp) and, when it is a
#     tmpfs, under /dev/shm.
#   bench/tvk/fit-and-kill.sh OLD_TVK NEW_TVK CONTENT [KILLS] [FOLDER]
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
content=$(realpath "$3")
kills=${4:-10}
folder=${5:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$folder/tvk-fit.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 30000000 "$content" > in30
head -c 375000 "$content" > small
"$new" -q -f "$content" -o whole.tvk
echo "plain text" > plain.tvk

# Runs killed at a random moment within the first second (fast: within the
# first tenth), in a new folder under PLACE holding the inputs; prints how
# many files they left there.
killed_runs() {  # PLACE SPEED(slow|fast) TVK ARGS...
  local dir
  dir=$(mktemp -d "$1/tvk-kill.XXXXXX")
  local within="0."
  [ "$2" = fast ] && within="0.0"
  local tvk=$3
  shift 3
  cp in30 "$dir/in"
  cp whole.tvk "$dir/in.tvk"
  for _ in $(seq 1 "$kills"); do
    (cd "$dir" && exec "$tvk" -q -f "$@") &
    local pid=$!
    sleep "$within$((RANDOM % 10))$((RANDOM % 10))"
    kill -9 "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    rm -f "$dir/out"
  done
  ls -A "$dir" | grep -cv '^in$\|^in.tvk$' || true
  rm -rf "$dir"
}

for name in old new; do
  tvk=$old
  [ "$name" = new ] && tvk=$new
  echo "== $name: $tvk"
  /usr/bin/time -f "  taskset -c 0,1, default compress of 30 MB: %M KB peak, %e s" \
    taskset -c 0,1 "$tvk" -f -v in30 -o o.tvk 2>&1 | grep -E "threads|peak" | sed 's/^tvk:/  tvk:/'
  /usr/bin/time -f "  -B1G on 375 KB: %M KB peak, %e s" "$tvk" -q -f -B1G small -o s.tvk 2>&1
  echo "  -M 10M on 30 MB:"
  "$tvk" -f -M10M in30 -o m.tvk 2>&1 | sed 's/^/    /'
  echo "  -d of plain text:"
  "$tvk" -d plain.tvk 2>&1 | sed 's/^/    /' || true
  for limit in 500000 1000000; do
    status=0
    (ulimit -v "$limit" && exec "$tvk" -q -f in30 -o u.tvk) > /dev/null 2>&1 || status=$?
    echo "  ulimit -v $limit, default compress of 30 MB: status $status"
  done
  places=("$work")
  [ "$(df --output=fstype "$work" | tail -1)" != tmpfs ] && [ -d /dev/shm ] && places+=(/dev/shm)
  for place in "${places[@]}"; do
    fs=$(df --output=fstype "$place" | tail -1 | tr -d ' ')
    echo "  kill -9 during a compress of 30 MB ($fs), $kills runs: $(killed_runs "$place" slow "$tvk" in -o out) files left"
    echo "  kill -9 during a decompress of $(du -h --apparent-size "$content" | cut -f1) ($fs), $kills runs:" \
         "$(killed_runs "$place" fast "$tvk" -d in.tvk -o out) files left"
  done
done
