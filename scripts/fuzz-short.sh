#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer inside) and runs each one from its committed seeds.
#   scripts/fuzz-short.sh                 a short run of each target (CI)
#   scripts/fuzz-short.sh SECONDS [TARGET...]
#                                         SECONDS per target; targets by name
#                                         (stream_decode api_decode lzsse2_decode settings_parse round_trip frame_decode levels)
# FUZZ_CORPUS=DIR keeps the grown corpora in DIR/<target> (else a temporary folder).
# A crash stops the run; its input is written to the current folder as crash-*.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-fuzz"
seconds=${1:-}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(stream_decode api_decode lzsse2_decode settings_parse round_trip frame_decode levels)

# clang and its runtimes (libFuzzer, the sanitizers) are needed here only.
"$top/scripts/install-deps.sh" --fuzz

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARVOLISK_FUZZ=ON -DTARVOLISK_WERROR=ON \
  -DTARVOLISK_BUILD_TESTS=OFF -DTARVOLISK_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j "$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvolisk-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The decoders' wide loads must be ones AddressSanitizer checks in this build:
# a planted 16-byte over-read of an 8-byte block has to be reported.
if "$build/fuzz/wide_load_overread" > "$scratch/overread.log" 2>&1 ||
   ! grep -q 'heap-buffer-overflow' "$scratch/overread.log"; then
  cat "$scratch/overread.log"
  echo "fuzz: AddressSanitizer does not see the decoders' 16-byte loads (stream/sanitizer.h)"
  exit 1
fi
echo "fuzz: the planted wide over-read is reported"
corpora=${FUZZ_CORPUS:-$scratch/corpus}
export ASAN_OPTIONS="allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

for target in "${targets[@]}"; do
  # Short runs: seconds per target. The round trip takes a settings byte and
  # inputs of up to 8 KiB (its committed seeds include some of that size); its
  # runs cost from a fraction of a millisecond to several (the key index's
  # share), so the slow ones are chosen less often.
  limit=${seconds:-20}
  max_len=4096
  options=()
  case "$target" in
    round_trip) max_len=8193; options=(-entropic_scale_per_exec_time=1) ;;
    settings_parse) max_len=64 ;;
    levels) [ -z "$seconds" ] && limit=15; max_len=8194 ;;
  esac
  # The short run uses a fixed seed: a slower machine runs a prefix of the same
  # sequence of inputs, so what passed here passes there. Longer runs explore.
  seed=()
  [ -z "$seconds" ] && seed=(-seed=1)
  mkdir -p "$corpora/$target"
  echo "== fuzz_$target: $limit s"
  # New inputs go to the first folder; the committed seeds stay as they are.
  status=0
  "$build/fuzz/fuzz_$target" "$(realpath "$corpora/$target")" "$top/fuzz/corpus/$target" \
    -max_total_time="$limit" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 "${seed[@]}" "${options[@]}" \
    -artifact_prefix="$PWD/" -print_final_stats=1 > "$scratch/$target.log" 2>&1 || status=$?
  tr '\r' '\n' < "$scratch/$target.log" |
    grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::average_exec_per_sec)' || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$scratch/$target.log"
    echo "fuzz_$target FAILED (status $status)"
    exit 1
  fi
done
echo "fuzz: ${targets[*]}: no crash"
