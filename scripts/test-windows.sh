#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program and the test suites with MinGW-w64 and
# runs the whole test suite under wine, in one wine session; then checks the
# Windows program and tvk against the Linux ones (scripts/cross-check.sh,
# scripts/cross-check-tvk.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-win"

# The native tools, the cross toolchain and wine (64-bit only), from Debian's
# packages, each only if missing (installed without recommended packages).
"$top/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DTARVOLISK_BUILD_BENCH=OFF -DTARVOLISK_WERROR=ON
cmake --build "$build" -j "$jobs"
echo "test-windows: installed and built in ${SECONDS}s"

export WINEPREFIX="$build/wineprefix"
. "$top/scripts/wine-session.sh"
trap wine_session_stop EXIT
wine_session_start
echo "test-windows: wine session ready at ${SECONDS}s"
# A test program that wine fails to start (seen once in a while, with no output
# and no time spent) gets two more tries; a test that fails for real fails every try.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --repeat until-pass:3
echo "test-windows: suites done at ${SECONDS}s"

# The two programs against each other: same compressed bytes, each reads the other's files.
native="$top/build-test"
[ -f "$native/build.ninja" ] || cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLISK_WERROR=ON > /dev/null
cmake --build "$native" -j "$jobs" --target Tarvolisk tvk
bash "$top/scripts/cross-check.sh" "$native/Tarvolisk" "$build/Tarvolisk.exe"
bash "$top/scripts/cross-check-tvk.sh" "$native/tvk/tvk" "$build/tvk/tvk.exe"
echo "test-windows: all done in ${SECONDS}s"
