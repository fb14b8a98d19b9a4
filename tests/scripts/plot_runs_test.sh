#!/usr/bin/env bash
# scripts/plot-runs.sh on the files of real compress runs.
#
#   plot_runs_test.sh TARVOLISK PLOT_RUNS
#
# Runs the program on small inputs in a fresh folder, draws the pictures and
# checks them: both pictures in both formats, PNGs whole and of the stated size,
# SVGs that name the inputs with their own final ratios. Then the graph line of
# a run that failed after encoding, and input that must be refused.
set -uo pipefail

# Both run from other folders: absolute paths.
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
plot=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! command -v gnuplot > /dev/null 2>&1; then
  echo "FAIL: gnuplot is missing; scripts/install-deps.sh --plots installs it" >&2
  exit 1
fi

top=$(mktemp -d "${TMPDIR:-/tmp}/plot-runs-test.XXXXXX")
trap 'rm -rf -- "$top"' EXIT

# Text made of a few words in a fixed pseudo-random order: it compresses.
make_input() { # name, bytes, seed
  awk -v n="$2" -v seed="$3" 'BEGIN {
    split("the of and to in is that for it as with was on be by this are from or at an which", w, " ")
    x = seed; out = 0
    while (out < n) {
      x = (x * 1103515245 + 12345) % 2147483648
      s = w[int(x / 65536) % 21 + 1] ((x % 7 == 0) ? ".\n" : " ")
      printf "%s", s; out += length(s)
    }
  }' | head -c "$2" > "$1"
}

# The PNG's width and height from its header, after checking the signature,
# the header chunk and the end chunk; empty when it is not a whole PNG.
png_size() {
  local head tail
  head=$(od -An -tu1 -N24 -v "$1" | tr -s ' \n' ' ')
  tail=$(tail -c 12 "$1" | od -An -tu1 -v | tr -s ' \n' ' ')
  # Signature, IHDR length 13 and type; IEND: length 0, type, fixed CRC.
  case "$head" in
    " 137 80 78 71 13 10 26 10 0 0 0 13 73 72 68 82 "*) ;;
    *) return ;;
  esac
  [ "$tail" = " 0 0 0 0 73 69 78 68 174 66 96 130 " ] || return
  set -- $head
  echo "$(((${17} << 24) | (${18} << 16) | (${19} << 8) | ${20}))x$(((${21} << 24) | (${22} << 16) | (${23} << 8) | ${24}))"
}

# Checks the four pictures in $1: whole PNGs and SVGs, all of 1280 x 720.
check_pictures() {
  local out=$1 picture size
  for picture in ratio-curves results; do
    if [ ! -s "$out/$picture.png" ] || [ ! -s "$out/$picture.svg" ]; then
      fail "$out: $picture.png and $picture.svg not both written"
      continue
    fi
    size=$(png_size "$out/$picture.png")
    [ "$size" = 1280x720 ] || fail "$out/$picture.png: not a whole PNG of 1280x720 (${size:-not a PNG})"
    grep -q '^<svg' "$out/$picture.svg" && grep -q '^</svg>$' "$out/$picture.svg" ||
      fail "$out/$picture.svg: not a whole SVG"
    grep -q '^ width="1280" height="720"$' "$out/$picture.svg" || fail "$out/$picture.svg: not of 1280x720"
  done
}

# The final ratio that the results row of a run gives: input / compressed size.
final_ratio() { # folder, input name
  awk -v name="$2" 'substr($0, 118) == name " " {
    s = substr($0, 3, 15); c = substr($0, 36, 13); gsub(/,/, "", s); gsub(/,/, "", c)
    printf "%.2f", s / c }' "$1/Tarvolisk.LOG"
}

compress() { # folder, input
  (cd "$1" && "$program" "$2" x 16 256 i > "$2.console" 2>&1)
}

# --- Two runs in a fresh folder ----------------------------------------------
# 131,072 bytes end on a 64 KB boundary: two progress values and the final one.
runs="$top/runs"
mkdir "$runs"
make_input "$runs/alpha-notes.txt" 200000 7
make_input "$runs/beta_table.csv" 131072 11
for f in alpha-notes.txt beta_table.csv; do
  compress "$runs" "$f" || fail "compress run on $f: status $?"
done
if "$plot" "$runs" "$top/out" > "$top/out.stdout" 2> "$top/out.stderr"; then
  check_pictures "$top/out"
  [ -s "$top/out.stderr" ] && fail "two paired runs: unexpected messages: $(cat "$top/out.stderr")"
  for f in alpha-notes.txt beta_table.csv; do
    ratio=$(final_ratio "$runs" "$f")
    grep -qF "$f ($ratio:1)" "$top/out/ratio-curves.svg" ||
      fail "ratio-curves.svg does not name $f with its final ratio $ratio"
    grep -qF ">$f<" "$top/out/results.svg" || fail "results.svg does not name $f"
  done
else
  fail "two runs: plot-runs.sh failed: $(cat "$top/out.stderr")"
fi

# --- A run that fails after encoding -----------------------------------------
# Its graph line is written, its row is not (the table cannot be opened): the
# line comes between the two runs' lines and must not shift the pairing. It has
# as many values as the next run's line; only its final ratio tells them apart.
failed="$top/failed"
mkdir "$failed"
make_input "$failed/alpha-notes.txt" 200000 7
make_input "$failed/gamma.txt" 140000 13
make_input "$failed/beta_table.csv" 131072 11
compress "$failed" alpha-notes.txt || fail "compress run on alpha-notes.txt: status $?"
mv "$failed/Tarvolisk.LOG" "$failed/table"
mkdir "$failed/Tarvolisk.LOG"
compress "$failed" gamma.txt && fail "the run on gamma.txt went through without its results table"
rmdir "$failed/Tarvolisk.LOG"
mv "$failed/table" "$failed/Tarvolisk.LOG"
compress "$failed" beta_table.csv || fail "compress run on beta_table.csv: status $?"
[ "$(wc -l < "$failed/Tarvolisk.ratio-graph.csv")" -eq 3 ] || fail "the failed run left no graph line"
if "$plot" "$failed" "$top/out-failed" > /dev/null 2> "$top/failed.stderr"; then
  check_pictures "$top/out-failed"
  grep -q "ratio-graph.csv, line 2: line with 3 values .* pairs with no results row" "$top/failed.stderr" ||
    fail "the unpaired graph line is not reported: $(cat "$top/failed.stderr")"
  [ "$(wc -l < "$top/failed.stderr")" -eq 1 ] || fail "more reported than the unpaired line: $(cat "$top/failed.stderr")"
  for f in alpha-notes.txt beta_table.csv; do
    ratio=$(final_ratio "$failed" "$f")
    grep -qF "$f ($ratio:1)" "$top/out-failed/ratio-curves.svg" ||
      fail "with the unpaired line, $f is not drawn with its own line (final ratio $ratio)"
  done
  grep -q gamma "$top/out-failed/ratio-curves.svg" "$top/out-failed/results.svg" &&
    fail "the run without a row is named in a picture"
else
  fail "unpaired line: plot-runs.sh failed: $(cat "$top/failed.stderr")"
fi

# --- Sixteen runs: the results picture grows by 40 pixels per run beyond 14 ---
many="$top/many"
mkdir "$many"
{ head -n 1 "$runs/Tarvolisk.LOG"; for i in 1 2 3 4 5 6 7 8; do tail -n +2 "$runs/Tarvolisk.LOG"; done; } > "$many/Tarvolisk.LOG"
for i in 1 2 3 4 5 6 7 8; do cat "$runs/Tarvolisk.ratio-graph.csv"; done > "$many/Tarvolisk.ratio-graph.csv"
if "$plot" "$many" "$top/out-many" > /dev/null 2> "$top/many.stderr"; then
  size=$(png_size "$top/out-many/results.png")
  [ "$size" = 1280x800 ] || fail "sixteen runs: results.png is ${size:-not a PNG}, not 1280x800"
  size=$(png_size "$top/out-many/ratio-curves.png")
  [ "$size" = 1280x720 ] || fail "sixteen runs: ratio-curves.png is ${size:-not a PNG}, not 1280x720"
  grep -qF "beta_table.csv (run 16)" "$top/out-many/ratio-curves.svg" ||
    fail "sixteen runs: the runs of one input are not told apart by their number"
else
  fail "sixteen runs: plot-runs.sh failed: $(cat "$top/many.stderr")"
fi

# --- Drawn from changed files ------------------------------------------------
# name ~ change to the two-run folder ~ message expected on stderr ("-": none)
partial_cases=(
  "Windows line ends~sed -i 's/\$/\r/' Tarvolisk.LOG Tarvolisk.ratio-graph.csv~-"
  "last line not ended~sed -i '2s/\$/,/' Tarvolisk.ratio-graph.csv~line 2: unfinished line with 3 values ending in"
  "row without line~sed -i 2d Tarvolisk.ratio-graph.csv~LOG, line 3 (beta_table.csv): no ratio-graph line with 3 values"
  "unfinished last line~printf '1.00,1.20,' >> Tarvolisk.ratio-graph.csv~line 3: unfinished line with 2 values ending in 1.20 pairs with no results row"
  "lines swapped~sed -i '1{h;d};2G' Tarvolisk.ratio-graph.csv~ratio-graph.csv, line 1: line with 3 values ending in"
)
for case in "${partial_cases[@]}"; do
  IFS='~' read -r name change message <<< "$case"
  work="$top/case"
  rm -rf "$work" "$top/case-out"
  mkdir "$work"
  cp "$runs/Tarvolisk.LOG" "$runs/Tarvolisk.ratio-graph.csv" "$work/"
  (cd "$work" && eval "$change")
  if "$plot" "$work" "$top/case-out" > /dev/null 2> "$top/case.stderr"; then
    check_pictures "$top/case-out"
    if [ "$message" = - ]; then
      [ -s "$top/case.stderr" ] && fail "$name: unexpected messages: $(cat "$top/case.stderr")"
      grep -qF ">beta_table.csv<" "$top/case-out/results.svg" || fail "$name: results.svg does not name beta_table.csv"
    else
      grep -qF -- "$message" "$top/case.stderr" || fail "$name: expected \"$message\", got: $(cat "$top/case.stderr")"
    fi
  else
    fail "$name: plot-runs.sh failed: $(cat "$top/case.stderr")"
  fi
done

# --- Input that is refused: status 1, a message, no picture -------------------
# name ~ change to the two-run folder ~ message expected on stderr
bad_cases=(
  "no results table~rm Tarvolisk.LOG~no file"
  "no graph~rm Tarvolisk.ratio-graph.csv~no file"
  "empty results table~: > Tarvolisk.LOG~is empty"
  "empty graph~: > Tarvolisk.ratio-graph.csv~is empty"
  "header only~sed -i 1q Tarvolisk.LOG~no results rows"
  "garbage row~echo 'no row at all' >> Tarvolisk.LOG~LOG, line 4: not a results row"
  "row with a bad number~sed -i '2s/| 0,000,/| 0,0x0,/' Tarvolisk.LOG~LOG, line 2: not a results row (Tarvolisk size)"
  "row cut short~sed -i '3s/MB\/s        .*//' Tarvolisk.LOG~LOG, line 3: not a results row"
  "garbage graph value~sed -i '1s/,/,x,/' Tarvolisk.ratio-graph.csv~line 1: value 2 is \"x\""
  "empty graph line~sed -i '1s/.*//' Tarvolisk.ratio-graph.csv~line 1: empty line"
  "no line pairs~sed -i 's/[0-9.]*$/0.01/' Tarvolisk.ratio-graph.csv~nothing to draw"
)
for case in "${bad_cases[@]}"; do
  IFS='~' read -r name change message <<< "$case"
  work="$top/case"
  rm -rf "$work" "$top/case-out"
  mkdir "$work" "$top/case-out"
  cp "$runs/Tarvolisk.LOG" "$runs/Tarvolisk.ratio-graph.csv" "$work/"
  (cd "$work" && eval "$change")
  "$plot" "$work" "$top/case-out" > /dev/null 2> "$top/case.stderr"
  status=$?
  [ $status -eq 1 ] || fail "$name: status $status, not 1"
  grep -qF -- "$message" "$top/case.stderr" || fail "$name: expected \"$message\", got: $(cat "$top/case.stderr")"
  [ -z "$(ls -A "$top/case-out")" ] || fail "$name: pictures written: $(ls "$top/case-out")"
done

"$plot" "$runs" > /dev/null 2>&1
[ $? -eq 2 ] || fail "one argument: not refused with status 2"
"$plot" "$top/no-such-folder" "$top/out-none" > /dev/null 2> "$top/none.stderr"
[ $? -eq 1 ] && grep -q "no folder" "$top/none.stderr" || fail "missing folder: not refused"

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "plot-runs: all checks passed"
