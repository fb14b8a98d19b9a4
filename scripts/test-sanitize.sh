#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (g++)
# and runs the whole test suite under them: any invalid access, leak or
# undefined operation in the program or the suites fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-sanitize"
"$top/scripts/install-deps.sh" --plots

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLISK_SANITIZE=ON -DTARVOLISK_WERROR=ON \
  -DTARVOLISK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

# Allocations that cannot be had return null, as without the sanitizer: the
# program reports them (the tests ask for a root table larger than the memory).
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
