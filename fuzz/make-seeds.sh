#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/ (committed; run
# again only to refresh them). Needs a built program: fuzz/make-seeds.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "$1/Tarvolisk")
corpus="$top/fuzz/corpus"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvolisk-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus"/{stream_decode,lzsse2_decode,settings_parse,round_trip,levels}

# Inputs: source text, repeated text, a program's bytes, runs and a short file.
cat "$top"/stream/*.cpp "$top"/driver/*.cpp > "$work/text"
head -c 3000 "$work/text" > "$work/in-text"
{ for i in $(seq 1 60); do printf 'the cat sat on the mat %d, ' $((i % 7)); done; } > "$work/in-repeat"
head -c 2500 "$program" | tail -c 2000 > "$work/in-binary"
{ head -c 900 /dev/zero; printf 'abcdefgh%.0s' $(seq 1 100); head -c 300 "$work/text"; } > "$work/in-runs"
printf 'short input, all literals' > "$work/in-short"

for input in "$work"/in-*; do
  name=$(basename "$input")
  (cd "$work" && "$program" "$name" x 8 8 i > /dev/null)
  cp "$work/$name.Tarvolisk" "$corpus/stream_decode/encoder-$name"
  # The LZSSE2 target reads a 3-byte output length before the stream.
  size=$(stat -c %s "$input")
  { printf "\\x$(printf %02x $(( (size >> 16) & 3 )))\\x$(printf %02x $(( (size >> 8) & 255 )))\\x$(printf %02x $(( size & 255 )))"
    cat "$work/$name.L17.LZSSE2"; } > "$corpus/lzsse2_decode/encoder-$name"
  # The round-trip target reads a settings byte before the input.
  { printf '\x08'; cat "$input"; } > "$corpus/round_trip/$name"
  # The levels target reads a level byte and a weight byte: level 9 at weight 0,
  # level 1, and level 6 at weight 2.
  { printf '\x07\x00'; cat "$input"; } > "$corpus/levels/$name-9"
  { printf '\x00\x00'; cat "$input"; } > "$corpus/levels/$name-1"
  { printf '\x04\x10'; cat "$input"; } > "$corpus/levels/$name-6"
done
{ printf '\x33'; cat "$work/in-repeat"; } > "$corpus/round_trip/in-repeat-passes-scan"
# Inputs of the target's full size (8 KiB: distances past the 4 KB windows),
# and inputs that go through the key index too (both top bits of the settings
# byte; at most 1,536 bytes).
{ printf '\x08'; head -c 8192 "$work/text"; } > "$corpus/round_trip/full-text"
{ printf '\x28'; head -c 10192 "$program" | tail -c 8192; } > "$corpus/round_trip/full-binary-scan"
{ printf '\xc8'; head -c 1536 "$work/text"; } > "$corpus/round_trip/trees-text"
{ printf '\xd8'; head -c 1536 "$work/in-runs"; } > "$corpus/round_trip/trees-runs-passes"

# Hand-made streams: every token kind and form once (valid), generated valid
# streams, and damaged ones (cut, offset 0, before the start, below the length).
g++ -std=c++20 -O1 -I"$top" -I"$top/tests" "$top/fuzz/seed_streams.cpp" "$top/tests/stream/stream_builder.cpp" \
  -o "$work/seed_streams"
"$work/seed_streams" "$corpus/stream_decode"
seed() { printf "$2" > "$corpus/stream_decode/$1"; }
seed literals '\x33abc'
seed tiny-match '\x43abcd\x4f'
seed cut-literals '\x33a'
seed cut-match64 '\x13A\x93\x01\x00'
seed zero-offset '\x43abcd\x0f'
seed before-start '\x13A\x4f'
seed below-length '\x43abcd\x1f'
seed lone-marker '\x13A\x83'

# Settings: hashsize, treesize, treetype, separated by zero bytes.
setting() { printf "$2" > "$corpus/settings_parse/$1"; }
setting built-in '24\x005120\x00i'
setting passes '20\x0064\x00E'
setting negative ' -1\x00-16\x00e'
setting too-large '33\x0099999999999\x00I'
setting signs '+8\x00  16x\x00q'

# The public decoding calls: the stream seeds behind a capacity choice (see
# fuzz_api_decode.cpp), each choice in turn; the fifth takes 100 bytes.
mkdir -p "$corpus/api_decode"
i=0
for f in "$corpus"/stream_decode/*; do
  { printf "\\x$(printf %02x $((i % 5)))\\x64\\x00"; cat "$f"; } > "$corpus/api_decode/$(basename "$f")"
  i=$((i + 1))
done
