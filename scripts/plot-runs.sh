#!/usr/bin/env bash
# Draws the compress runs of a working folder as pictures.
#
#   scripts/plot-runs.sh DIR OUT
#
# Reads DIR/Tarvolisk.LOG (the results table, one row per completed run) and
# DIR/Tarvolisk.ratio-graph.csv (the ratio every 64 KB, one line per run) and
# writes into OUT (created if missing), each as PNG and as SVG:
#   ratio-curves.png/.svg  the compression ratio against the input position,
#                          one curve per run, named after the run's input;
#   results.png/.svg       for every run, the compressed size and the decode
#                          rate of Tarvolisk beside those of LZSSE2.
# The pictures are 1280 x 720 pixels; the results picture grows by 40 pixels
# for each run beyond fourteen.
#
# The graph's lines carry no name, so each is paired with its table row: an
# input of L bytes makes one value for every 64 KB passed (floor(L / 65536))
# plus the final one, and the final value is L / compressed size, written
# with two decimals. Rows and lines are paired in order; a line that matches
# no row (a run that failed after encoding, or one cut off by a crash) and a
# row without a line (its line could not be written) are reported on stderr
# and left out of the ratio picture. A malformed table row or graph value is
# an error: the message names the file and line, and nothing is drawn.
#
# Needs gnuplot: scripts/install-deps.sh --plots installs it.
#
# Exit status: 0 pictures written; 1 bad input or a drawing failure; 2 usage.
set -euo pipefail

usage() {
  echo "usage: plot-runs.sh DIR OUT" >&2
  echo "  DIR: the working folder of the runs (Tarvolisk.LOG, Tarvolisk.ratio-graph.csv)" >&2
  echo "  OUT: the folder for ratio-curves.{png,svg} and results.{png,svg}" >&2
  exit 2
}
fail() {
  echo "plot-runs: $*" >&2
  exit 1
}

[ $# -eq 2 ] || usage
dir=$1
out=$2
log="$dir/Tarvolisk.LOG"
graph="$dir/Tarvolisk.ratio-graph.csv"

command -v gnuplot > /dev/null 2>&1 ||
  fail "gnuplot is not installed (scripts/install-deps.sh --plots installs it)"
[ -d "$dir" ] || fail "no folder '$dir'"
for f in "$log" "$graph"; do
  [ -f "$f" ] || fail "no file '$f'"
  [ -r "$f" ] || fail "cannot read '$f'"
  [ -s "$f" ] || fail "'$f' is empty"
done
mkdir -p -- "$out" 2> /dev/null || fail "cannot create the folder '$out'"
[ -w "$out" ] || fail "cannot write into '$out'"

work=$(mktemp -d "${TMPDIR:-/tmp}/plot-runs.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Reads both files, pairs them and writes into $work:
#   runs.tsv      one line per table row: row number, input size, Tarvolisk
#                 size, rate, LZSSE2 size, rate, label, line number of its graph
#                 line (0: none);
#   curve-N.dat   the curve of row N: position in MB, ratio;
#   end-N.dat     the last point of that curve.
# Messages go to stderr; the status is 1 for malformed input.
LC_ALL=C awk -v logf="$log" -v graphf="$graph" -v work="$work" '
function bad(file, n, what) {
  printf "plot-runs: %s, line %d: %s\n", file, n, what > "/dev/stderr"
  failed = 1
  exit 1
}
function digits(text, width, file, n, what) {
  if (length(text) != width || text !~ /^[0-9,]+$/) bad(file, n, "not a results row (" what ")")
  gsub(/,/, "", text)
  return text + 0
}
function num(v) { return sprintf("%.2f", v) }
BEGIN {
  header = "| #1 Filesize     | #2 Filehash  | #3 Tarvolisk '"'"'QV'"'"' c.size/decompressionrate | #4 LZSSE2 c.size/decompressionrate | #5 Filename "
  # The table: fixed-width columns, the name last.
  rows = 0; n = 0
  while ((got = (getline line < logf)) > 0) {
    n++
    sub(/\r$/, "", line)
    if (line == header) continue
    if (length(line) < 119 || substr(line, 1, 2) != "| " || substr(line, 18, 5) != " | 0x" ||
        substr(line, 32, 4) != "  | " || substr(line, 49, 3) != " / " ||
        substr(line, 59, 22) != "MB/s                | " ||
        substr(line, 94, 3) != " / " || substr(line, 104, 14) != "MB/s        | " || substr(line, length(line), 1) != " ")
      bad(logf, n, "not a results row")
    rows++
    size[rows] = digits(substr(line, 3, 15), 15, logf, n, "file size")
    if (substr(line, 23, 9) !~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f],[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$/)
      bad(logf, n, "not a results row (hash)")
    csize[rows] = digits(substr(line, 36, 13), 13, logf, n, "Tarvolisk size")
    rate[rows] = digits(substr(line, 52, 7), 7, logf, n, "Tarvolisk rate")
    csize2[rows] = digits(substr(line, 81, 13), 13, logf, n, "LZSSE2 size")
    rate2[rows] = digits(substr(line, 97, 7), 7, logf, n, "LZSSE2 rate")
    name[rows] = substr(line, 118, length(line) - 118)
    if (name[rows] == "") bad(logf, n, "not a results row (no file name)")
    rowline[rows] = n
  }
  if (got < 0) bad(logf, n + 1, "cannot be read")
  if (rows == 0) bad(logf, n, "no results rows, only the header")

  # The graph: "%.2f," per 64 KB, then "%.2f" and the line break.
  lines = 0; n = 0
  while ((got = (getline line < graphf)) > 0) {
    n++
    sub(/\r$/, "", line)
    unfinished = (line ~ /,$/)
    text = line
    if (unfinished) text = substr(text, 1, length(text) - 1)
    count = split(text, v, ",")
    if (count == 0) bad(graphf, n, "empty line")
    for (i = 1; i <= count; i++)
      if (v[i] !~ /^[0-9]+\.[0-9][0-9]$/) bad(graphf, n, "value " i " is \"" v[i] "\", not a ratio")
    lines++
    gline[lines] = n
    gcount[lines] = count
    gunfinished[lines] = unfinished
    gfinal[lines] = v[count]
    gtext[lines] = text
  }
  if (got < 0) bad(graphf, n + 1, "cannot be read")
  if (lines == 0) bad(graphf, n, "no lines")

  # Pairing, in order: each row takes the first line after the previous pair
  # that has its count of values and its final ratio.
  next_line = 1
  for (r = 1; r <= rows; r++) {
    want = int(size[r] / 65536) + 1
    final = (csize[r] == 0) ? num(1) : num(size[r] / csize[r])
    paired[r] = 0
    for (l = next_line; l <= lines; l++)
      if (!gunfinished[l] && gcount[l] == want && gfinal[l] == final) { paired[r] = l; break }
    if (!paired[r]) {
      printf "plot-runs: %s, line %d (%s): no ratio-graph line with %d values ending in %s; no curve for it\n",
        logf, rowline[r], name[r], want, final > "/dev/stderr"
      continue
    }
    for (; next_line < paired[r]; next_line++) report_unpaired(next_line)
    next_line = paired[r] + 1
  }
  for (; next_line <= lines; next_line++) report_unpaired(next_line)

  # Labels: the input name, a long one cut to its last 32 characters; a label
  # that several rows share gets the run number (its place among the rows).
  for (r = 1; r <= rows; r++) {
    label[r] = name[r]
    gsub(/\t/, " ", label[r])
    if (length(label[r]) > 32) label[r] = "..." substr(label[r], length(label[r]) - 28)
    seen[label[r]]++
  }
  curves = 0
  for (r = 1; r <= rows; r++) {
    if (seen[label[r]] > 1) label[r] = label[r] " (run " r ")"
    printf "%d\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\t%s\t%d\n", r, size[r], csize[r], rate[r], csize2[r], rate2[r],
      label[r], paired[r] ? gline[paired[r]] : 0 > (work "/runs.tsv")
    if (!paired[r]) continue
    curves++
    l = paired[r]
    count = split(gtext[l], v, ",")
    file = work "/curve-" r ".dat"
    for (i = 1; i < count; i++) printf "%.6f\t%s\n", i / 16, v[i] > file
    printf "%.6f\t%s\n", size[r] / 1048576, v[count] > file
    close(file)
    printf "%.6f\t%s\n", size[r] / 1048576, v[count] > (work "/end-" r ".dat")
  }
  if (curves == 0) {
    printf "plot-runs: no line of %s pairs with a row of %s: nothing to draw\n", graphf, logf > "/dev/stderr"
    failed = 1
    exit 1
  }
}
function report_unpaired(l) {
  printf "plot-runs: %s, line %d: %s with %d values ending in %s pairs with no results row; left out\n",
    graphf, gline[l], gunfinished[l] ? "unfinished line" : "line", gcount[l], gfinal[l] > "/dev/stderr"
}
' || exit 1

# Drawing. The same commands run once per format.
ratio_gp="$work/ratio.gp"
results_gp="$work/results.gp"
quote() { printf "'%s'" "${1//\'/\'\'}"; }

# Twelve colours that stay apart, then the same with dashes.
palette=(0x1f77b4 0xd62728 0x2ca02c 0xff7f0e 0x9467bd 0x8c564b 0xe377c2 0x17becf 0x7f7f7f 0xbcbd22 0x000080 0x008080)
runs=$(wc -l < "$work/runs.tsv")

{
  echo "set encoding utf8"
  echo "set termoption noenhanced"
  echo "set title 'Compression ratio over the input' font ',14'"
  echo "set xlabel 'position in the input (MB, 2^20 bytes)'"
  echo "set ylabel 'compression ratio so far (input bytes per compressed byte)'"
  echo "set grid xtics ytics lt 1 lw 1 lc rgb '#e2e2e2'"
  echo "set key outside right top vertical Left reverse noautotitle samplen 3 spacing 1.2 title 'input (final ratio)'"
  echo "set xrange [0:*]"
  echo "set yrange [0:*]"
  echo "set offsets 0, graph 0.02, graph 0.05, 0"
  echo "set datafile separator '\t'"
  printf "plot "
  sep=""
  k=0
  while IFS=$'\t' read -r r _ _ _ _ _ label gl; do
    [ "$gl" -eq 0 ] && continue
    colour=${palette[$((k % 12))]}
    dash=$((k / 12 % 5 + 1))
    final=$(tail -n 1 "$work/curve-$r.dat" | cut -f 2)
    printf "%s\\\\\n  '%s' using 1:2 with lines lw 2 dt %d lc rgb '#%06x' title %s" "$sep" "$work/curve-$r.dat" \
      "$dash" "$colour" "$(quote "$label ($final:1)")"
    printf ", \\\\\n  '%s' using 1:2 with points pt 7 ps 0.9 lc rgb '#%06x' notitle" "$work/end-$r.dat" "$colour"
    sep=", "
    k=$((k + 1))
  done < "$work/runs.tsv"
  # Below this line the stream is larger than its input.
  printf ", \\\\\n  1 with lines dt 3 lw 1.5 lc rgb '#707070' title 'no gain (1:1)'\n"
} > "$ratio_gp"

# The results: horizontal bars, one group per run from the top down.
max_size=$(cut -f 2 "$work/runs.tsv" | sort -n | tail -n 1)
if [ "$max_size" -ge 1048576 ]; then unit=1048576 unit_name=MB; else unit=1024 unit_name=KB; fi
longest=$(cut -f 7 "$work/runs.tsv" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')
height=720
[ "$runs" -gt 14 ] && height=$((720 + 40 * (runs - 14)))
awk -F '\t' -v OFS='\t' -v n="$runs" -v unit="$unit" '
function group(v) { return sprintf("%.2f", v / unit) }
function comma(v,   s) { s = sprintf("%d", v); while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); return s }
{
  y = n - $1 + 1
  ratio_size = ($3 > 0) ? sprintf(" (%.2fx)", $5 / $3) : ""
  ratio_rate = ($4 > 0) ? sprintf(" (%.2fx)", $6 / $4) : ""
  # y, input, Tarvolisk size, LZSSE2 size, their labels, Tarvolisk rate, LZSSE2 rate, their labels
  print y, $2 / unit, $3 / unit, $5 / unit, group($3), group($5) ratio_size, $4, $6, comma($4), comma($6) ratio_rate
}' "$work/runs.tsv" > "$work/bars.dat"
ytics=$(awk -F '\t' -v n="$runs" '{ printf "%s%s %d", (NR > 1 ? ", " : ""), q($7), n - $1 + 1 }
  function q(s) { gsub(/\047/, "\047\047", s); return "\047" s "\047" }' "$work/runs.tsv")
blank_ytics=$(awk -F '\t' -v n="$runs" '{ printf "%s\047\047 %d", (NR > 1 ? ", " : ""), n - $1 + 1 }' "$work/runs.tsv")
left=$(awk -v c="$longest" 'BEGIN { printf "%.3f", (c * 7.6 + 30) / 1280 }')
{
  echo "set encoding utf8"
  echo "set termoption noenhanced"
  echo "set datafile separator '\t'"
  echo "set multiplot title 'Tarvolisk against LZSSE2 (level 17), one group per run' font ',14'"
  echo "set style fill solid 0.85 border -1"
  echo "set grid xtics lt 1 lw 1 lc rgb '#e2e2e2'"
  echo "set yrange [0.4:$runs + 0.6]"
  echo "set ytics ($ytics) scale 0"
  echo "set xrange [0:*]"
  echo "set offsets 0, graph 0.30, 0, 0"
  echo "set key at screen 0.5, screen 0.935 center top horizontal maxrows 1 samplen 2 width 2"
  echo "set tmargin at screen 0.84"
  echo "set bmargin at screen 0.10"
  echo "set lmargin at screen $left"
  echo "set rmargin at screen 0.55"
  echo "set title 'compressed size (less is better)'"
  echo "set xlabel 'size ($unit_name, 2^$([ "$unit" -eq 1024 ] && echo 10 || echo 20) bytes)'"
  echo "plot '$work/bars.dat' using (\$2/2):1:(\$2/2):(0.40) with boxxyerror lc rgb '#e4e4e4' fs solid 1.0 noborder title 'input', \\"
  echo "  '' using (\$3/2):(\$1+0.14):(\$3/2):(0.12) with boxxyerror lc rgb '#1f77b4' title 'Tarvolisk', \\"
  echo "  '' using (\$4/2):(\$1-0.14):(\$4/2):(0.12) with boxxyerror lc rgb '#ff7f0e' title 'LZSSE2', \\"
  echo "  '' using 3:(\$1+0.14):(' '.strcol(5)) with labels left font ',9' notitle, \\"
  echo "  '' using 4:(\$1-0.14):(' '.strcol(6)) with labels left font ',9' notitle"
  echo "unset key"
  echo "set lmargin at screen 0.60"
  echo "set rmargin at screen 0.97"
  echo "set title 'decode rate, 256 decodes timed (more is better)'"
  echo "set xlabel 'decode rate (MB/s, 2^20 bytes per second)'"
  echo "set ytics ($blank_ytics) scale 0"
  echo "plot '$work/bars.dat' using (\$7/2):(\$1+0.14):(\$7/2):(0.12) with boxxyerror lc rgb '#1f77b4' notitle, \\"
  echo "  '' using (\$8/2):(\$1-0.14):(\$8/2):(0.12) with boxxyerror lc rgb '#ff7f0e' notitle, \\"
  echo "  '' using 7:(\$1+0.14):(' '.strcol(9)) with labels left font ',9' notitle, \\"
  echo "  '' using 8:(\$1-0.14):(' '.strcol(10)) with labels left font ',9' notitle"
  echo "unset multiplot"
} > "$results_gp"

# Everything is drawn in the scratch folder first, and moved to OUT only when
# all four pictures are there.
draw() { # script, picture name, height
  local script=$1 picture=$2 h=$3 kind target
  for kind in png svg; do
    target="$work/$picture.$kind"
    if [ $kind = png ]; then
      term="set terminal pngcairo size 1280,$h font 'sans,11' background rgb 'white'"
    else
      term="set terminal svg size 1280,$h font 'sans,11' background rgb 'white'"
    fi
    if ! gnuplot -e "$term; set output $(quote "$target")" "$script" 2> "$work/gnuplot.err" ||
       grep -q . "$work/gnuplot.err" || [ ! -s "$target" ]; then
      cat "$work/gnuplot.err" >&2
      fail "gnuplot could not draw $picture.$kind"
    fi
  done
}
draw "$ratio_gp" ratio-curves 720
draw "$results_gp" results "$height"
for picture in ratio-curves.png ratio-curves.svg results.png results.svg; do
  mv -f -- "$work/$picture" "$out/$picture" || fail "cannot write '$out/$picture'"
done
echo "plot-runs: $runs runs, pictures in $out: ratio-curves.png/.svg, results.png/.svg"
