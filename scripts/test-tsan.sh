#!/usr/bin/env bash
# Builds the library and its suites with ThreadSanitizer (g++) in its own
# folder and runs the suites that call the library, among them compressions
# and decodes from several threads at once, and tvk's parallel codec (blocks
# compressed and decoded on several threads, each decoded block hashed and
# written in turn by the thread that decoded it), and the external build's
# stretches of nodes written into the swap file by a thread of their own while
# the next one is built: any data race fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build="$top/build-tsan"
"$top/scripts/install-deps.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLISK_TSAN=ON -DTARVOLISK_WERROR=ON \
  -DTARVOLISK_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build "$build" -j "$jobs" --target api_concurrency_tests api_tests Tarvolisk \
  tvk_codec_tests tvk_frame_reader_tests keyindex_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$build/tests/api" -j "$jobs" --output-on-failure -E "api_install_and_build_example|api_exported_symbols"
ctest --test-dir "$build/tests/tvk" -j "$jobs" --output-on-failure -R "^(Codec|FrameReader)\."
ctest --test-dir "$build/tests/keyindex" -j "$jobs" --output-on-failure \
  -R "^SwapFileTest\.Windows"
