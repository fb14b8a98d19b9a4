#!/usr/bin/env bash
# Builds the Release program and runs it: scripts/run.sh FILE [more arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARVOLISK_BUILD_TESTS=OFF -DTARVOLISK_BUILD_BENCH=OFF > /dev/null
# Everything the release build has (program, libraries, manual page), so that
# `cmake --install build-release` finds all it installs.
cmake --build "$top/build-release" > /dev/null
exec "$top/build-release/Tarvolisk" "$@"
