#!/usr/bin/env bash
# Builds the Release program and runs it: scripts/run.sh FILE [more arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARVOLISK_BUILD_TESTS=OFF -DTARVOLISK_BUILD_BENCH=OFF > /dev/null
cmake --build "$top/build-release" --target Tarvolisk > /dev/null
exec "$top/build-release/Tarvolisk" "$@"
