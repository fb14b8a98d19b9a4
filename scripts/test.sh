#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
"$top/scripts/install-deps.sh" --plots

cmake -S "$top" -B "$top/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLISK_WERROR=ON
cmake --build "$top/build-test" -j "$jobs"
ctest --test-dir "$top/build-test" -j "$jobs" --output-on-failure
