#!/usr/bin/env bash
# Line and region coverage that the fuzz targets reach on their corpora:
#   scripts/fuzz-coverage.sh [CORPUS_ROOT]
# CORPUS_ROOT/<target> holds grown corpora (FUZZ_CORPUS of scripts/fuzz-short.sh);
# the committed seeds are always included. Prints llvm-cov's report per target
# for the sources that target exercises.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-fuzz-coverage"
root=${1:-}
"$top/scripts/install-deps.sh" --coverage

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARVOLISK_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DTARVOLISK_BUILD_TESTS=OFF -DTARVOLISK_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j "$jobs" > /dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvolisk-coverage.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
declare -A sources=(
  [stream_decode]="stream/stream_check.cpp stream/reference_decode.cpp stream/decode_fast.cpp stream/decode_fast_loop.h"
  [api_decode]="api/tarvolisk_api.cpp"
  [lzsse2_decode]="lzsse2/lzsse2_decode.cpp lzsse2/lzsse2_decode_sse41.cpp"
  [settings_parse]="driver/settings_parse.cpp"
  [round_trip]="encoder/encoder.cpp keyindex/key_index.cpp keyindex/key_tree.cpp matchfinder/find_match.cpp matchfinder/previous_occurrences.cpp matchfinder/ladder.cpp matchfinder/find_substring.cpp"
)
for target in stream_decode api_decode lzsse2_decode settings_parse round_trip; do
  dirs=("$top/fuzz/corpus/$target")
  [ -n "$root" ] && [ -d "$root/$target" ] && dirs+=("$(realpath "$root/$target")")
  LLVM_PROFILE_FILE="$work/$target.profraw" "$build/fuzz/fuzz_$target" -runs=0 "${dirs[@]}" > "$work/$target.log" 2>&1
  llvm-profdata merge -sparse "$work/$target.profraw" -o "$work/$target.profdata"
  files=()
  for f in ${sources[$target]}; do files+=("$top/$f"); done
  echo "== fuzz_$target ($(find "${dirs[@]}" -type f | wc -l) inputs)"
  llvm-cov report "$build/fuzz/fuzz_$target" -instr-profile="$work/$target.profdata" "${files[@]}" |
    sed "s|$top/||"
done
